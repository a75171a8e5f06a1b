// The control object: its properties, Connect and Disconnect, the status
// messages of the worker and the chart they feed.
#include <kinmap/kinmap_ctrl.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <system_error>

namespace kinmap
{

namespace
{

// A filter no posted message matches: PeekMessage with it handles only the
// messages other threads send.
constexpr HWND kNoWindow = 0xFFFFFFFF;
constexpr UINT kNoMessage = 0xFFFF;

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr int kChartSamples = 200;

// "%s" of text into a 64-byte field of the block: 63 characters at most.
void copy_field(char (&field)[kFieldSize], const std::string &text)
{
    snprintf(field, sizeof field, "%s", text.c_str());
}

bool host_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

bool IsAcceptableHost(const std::string &host)
{
    // Longer would be cut in the block and reach another server.
    if (host.empty() || host.size() >= kFieldSize)
        return false;
    unsigned char addr[16];
    std::string inner = host.size() > 2 && host.front() == '[' && host.back() == ']'
                            ? host.substr(1, host.size() - 2)
                            : host;
    if (inet_pton(AF_INET6, inner.c_str(), addr) == 1)
        return true;
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (!host_label_char(c) || (c == '-' && label == 0)) {
            return false;
        } else {
            label++;
        }
    }
    return label > 0;
}

BEGIN_MESSAGE_MAP(CKinmapCtrl, COleControl)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_MESSAGE(WM_MOTION_STATUS, OnMotionStatus)
END_MESSAGE_MAP()

CKinmapCtrl::CKinmapCtrl()
{
    SetControlSize(200, 200);
}

CKinmapCtrl::~CKinmapCtrl()
{
    if (m_hWnd && IsWindow(m_hWnd))
        DestroyWindow();
    // Without a window there was nothing to handle the worker's messages
    // with; Disconnect's wait and the join still answer them.
    block.stop = 1;
    JoinWorker();
}

DWORD CKinmapCtrl::GetMiscStatus() const
{
    return kMiscStatus;
}

void CKinmapCtrl::DoPropExchange(CPropExchange *px)
{
    DWORD version = MAKELPARAM(kTypeLibMinor, kTypeLibMajor);
    px->ExchangeVersion(&version, static_cast<DWORD>(MAKELPARAM(kTypeLibMinor, kTypeLibMajor)));
    SetPersistedVersion(version);
    COleControl::DoPropExchange(px);
    GetDispatchMap().Exchange(*this, *px);
    if (px->IsLoading()) {
        group = static_cast<int16_t>(group & 0xFFFF);
        // A page's WindowName is the caption until a list reply names the window.
        block.SetWindowName(windowName);
    }
}

void CKinmapCtrl::OnDraw(CDC *dc, const CRect &bounds, const CRect &)
{
    dc->FillRect(&bounds, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
}

int CKinmapCtrl::OnCreate(CREATESTRUCT *cs)
{
    whiteBrush.CreateSolidBrush(kWhite);
    chart.SetGrid(18, 18);
    if (COleControl::OnCreate(cs) == -1)
        return -1;
    ResetChart();
    chart.SetCaption("");
    if (!chart.m_hWnd && !chart.Create("AfxWnd", "", WS_CHILD | WS_VISIBLE, CRect(0, 0, 200, 200),
                                       this, IDC_BAR_CHART))
        return -1;
    chart.SetBkColor(kWhite);
    return 0;
}

void CKinmapCtrl::OnDestroy()
{
    Disconnect();
    COleControl::OnDestroy();
}

void CKinmapCtrl::ResetChart()
{
    chart.Reset();
}

void CKinmapCtrl::AddLevel(int level)
{
    SampleSeries &s = chart.Series();
    if (!s.samples.empty()) {
        s.samples.erase(s.samples.begin());
        chart.Draw();
    }
    COLORREF color = level > SharedThreshold.load(std::memory_order_relaxed) ? kRed : kBlue;
    chart.AddValue("", color, true, level);
}

int16_t CKinmapCtrl::Connect()
{
    Disconnect();
    if (!IsAcceptableHost(host))
        return -1;
    chart.SetCaption("Connect to " + host);
    chart.Draw();
    // Nothing is painted between these (no message is handled), so one
    // redraw with the last shows the same as one after each.
    for (int i = 0; i < kChartSamples; i++)
        chart.AddValue("", kWhite, i == kChartSamples - 1, 0);

    copy_field(block.host, host);
    copy_field(block.port, std::to_string(httpPort));
    copy_field(block.user, username);
    copy_field(block.password, password);
    copy_field(block.generalCgi, generalCgi);
    copy_field(block.motionCgi, motionCgi);
    block.group = group;
    block.hwnd = m_hWnd;
    block.stop = 0;
    block.ended = false;
    try {
        worker_ = std::thread(MotionWorker, &block);
    } catch (const std::system_error &) {
        block.ended = true;
        return -1;
    }
    workerHandle_ = true;
    return 0;
}

void CKinmapCtrl::Disconnect()
{
    ResetChart();
    chart.SetCaption("");
    chart.Draw();
    SharedThreshold = -1;
    block.stop = 1;
    // The worker's last status message is handled here; a worker that
    // ended without one is not waited for.
    while (workerHandle_ && !block.ended) {
        MSG m;
        if (GetMessageTimeout(&m, 10) != 1)
            continue;
        if (m.message == WM_QUIT)
            break;
        DispatchMessage(&m);
    }
    workerHandle_ = false;
    JoinWorker();
}

void CKinmapCtrl::JoinWorker()
{
    if (!worker_.joinable())
        return;
    // The worker may still be inside a SendMessage to this thread (after a
    // WM_QUIT ended the wait above): answer it, take nothing posted.
    while (!block.ended) {
        MSG m;
        PeekMessage(&m, kNoWindow, kNoMessage, kNoMessage, PM_NOREMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker_.join();
    memset(block.password, 0, sizeof block.password);
}

LRESULT CKinmapCtrl::OnMotionStatus(WPARAM code, LPARAM)
{
    auto ended = [&](const char *caption) {
        chart.SetCaption(caption);
        chart.Draw();
        workerHandle_ = false;
    };
    switch (code) {
    case kStatusStreamEnded:
        ended("");
        break;
    case kStatusNoConnection:
    case kStatusNoRequest:
    case kStatusNotSent:
        ended("No response");
        break;
    case kStatusUnauthorized:
        ended("Unauthorized");
        break;
    case kStatusNoWindow:
        ended("No window defined");
        break;
    case kStatusLevel:
        chart.SetCaption(block.WindowName());
        AddLevel(block.level.load());
        levelRecords++;
        break;
    default:
        break;
    }
    return 0;
}

void CKinmapCtrl::OnWindowNameChanged()
{
    block.SetWindowName(windowName);
}

HRESULT CKinmapCtrl::SetGroup(int32_t v)
{
    group = static_cast<int16_t>(v & 0xFFFF);
    return S_OK;
}

} // namespace kinmap
