// The monitor control: a page sets a camera's address, an account and a
// motion window, calls Connect, and the control charts that window's live
// motion level as a strip of one-pixel bars. A worker thread fetches the
// window's settings and follows the camera's motion-level stream; it reports
// to the control only by blocking SendMessage calls, which the UI thread
// handles in its message loop (or in Disconnect's wait).
#pragma once

#include <pcwin/afx.h>
#include <pcwin/ocx.h>
#include <pcwin/typelib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kinmap
{

using namespace pcwin;

// ---- bar chart ---------------------------------------------------------------------

struct ChartSample {
    std::string label;
    double value = 0;
    COLORREF color = 0;
};

// The samples in insertion order, the largest value since the last clear,
// and the bar geometry.
struct SampleSeries {
    std::vector<ChartSample> samples;
    double largest = 100.0;
    int drawHeight = 0;
    int barWidth = 1, barGap = 0;

    double ValueAt(size_t i) const { return i < samples.size() ? samples[i].value : -1.0; }
    COLORREF ColorAt(size_t i) const { return i < samples.size() ? samples[i].color : 0; }
    void Clear()
    {
        samples.clear();
        largest = 100.0;
    }
};

// Each channel replaced by |channel - k|.
COLORREF ColorDiff(COLORREF c, int k);

// The chart window: draws into an off-screen bitmap, copies it on paint.
class CBarChart : public CWnd
{
  public:
    CBarChart();
    ~CBarChart() override;

    void SetBkColor(COLORREF c);
    COLORREF GetBkColor() const { return bkColor_; }
    void SetGrid(int columns, int rows)
    {
        gridColumns_ = columns;
        gridRows_ = rows;
    }
    void SetCaption(const std::string &text) { caption_ = text; }
    const std::string &GetCaption() const { return caption_; }
    void AddValue(const std::string &label, COLORREF color, bool redraw, double value);
    void Reset();
    void Draw();
    const SampleSeries &Series() const { return series_; }
    SampleSeries &Series() { return series_; }
    // The off-screen bitmap's pixels (nullptr before the first rebuild).
    std::shared_ptr<Surface> Bitmap() const;

    void OnPaint() override;
    LRESULT OnEraseBkgnd(WPARAM, LPARAM) { return TRUE; }
    // Holds the mouse while the pointer is over the bitmap, lets it go when
    // the pointer leaves.
    LRESULT OnMouseMove(WPARAM wp, LPARAM lp);

  private:
    void Rebuild(HDC dc);
    void DrawCaption(const RECT &strip, COLORREF color);

    COLORREF bkColor_ = RGB(240, 240, 240);
    CBrush frameBrush_;
    HPEN gridPen_ = 0;
    int gridColumns_ = 0, gridRows_ = 0;
    bool gridOn_ = true;
    SampleSeries series_;
    CDC memDC_;
    CBitmap bitmap_;
    HGDIOBJ oldBitmap_ = 0;
    RECT bitmapRect_{};
    std::string caption_;

    DECLARE_MESSAGE_MAP()
};

// ---- the worker's block ------------------------------------------------------------

constexpr UINT WM_MOTION_STATUS = WM_USER + 100;

// Status codes of WM_MOTION_STATUS.
enum MotionStatus : WPARAM {
    kStatusStreamEnded = 0,
    kStatusStreamOpen = 1,
    kStatusNoConnection = 11,
    kStatusNoRequest = 12,
    kStatusNotSent = 13,
    kStatusUnauthorized = 14,
    kStatusLevel = 100,
    kStatusNoWindow = 200,
};

// Texts of the block hold 63 characters and the terminating zero.
constexpr size_t kFieldSize = 64;

// What the control hands its worker. The control writes the texts before
// the worker starts; afterwards the words both sides touch are atomics and
// the window name is guarded by nameLock.
struct MotionThreadParam {
    HWND hwnd = 0;
    char host[kFieldSize] = {};
    char port[kFieldSize] = {};
    char user[kFieldSize] = {};
    char password[kFieldSize] = {};
    std::atomic<int32_t> group{0};
    std::atomic<uint8_t> stop{0};
    std::atomic<int32_t> threshold{-1};
    std::mutex nameLock;
    char windowName[kFieldSize] = {}; // guarded by nameLock
    std::atomic<int32_t> level{0};
    char generalCgi[kFieldSize] = {};
    char motionCgi[kFieldSize] = {};
    // Set by the worker as its last act: Disconnect does not wait for a
    // worker that ended without a status message.
    std::atomic<bool> ended{true};

    void SetWindowName(const std::string &name);
    std::string WindowName();
};

// One threshold for every control of the process; -1 while none is known.
extern std::atomic<int32_t> SharedThreshold;

// The worker thread's procedure.
void MotionWorker(MotionThreadParam *block);

// Cuts text at its first line end (CR, LF, or CR LF as one) by writing a
// zero there; the text after the line end, or nullptr when there is none.
char *SplitLine(char *text);

// The settings lines of the list reply (text ending in a zero) into block:
// the window's name and its threshold. false when the reply says the
// account was refused.
bool ParseListReply(MotionThreadParam *block, char *reply);

// The bytes of the level stream in, records out: a record is taken when its
// line end arrives, an unfinished tail waits for the next bytes, and at most
// 1023 bytes are held (the oldest text goes first).
class LevelStreamParser
{
  public:
    struct Record {
        int group, level, threshold;
    };
    // Adds one byte; true with *out when it completed a record line.
    bool Push(char byte, Record *out);

  private:
    char buffer_[1024] = {};
    size_t used_ = 0;
};

// One record of the level stream, "group=G;level=L;threshold=T": level and
// threshold come out within 0 to 100, whatever the camera sent.
bool ReadLevelRecord(std::string_view line, LevelStreamParser::Record *out);

// ---- the control -------------------------------------------------------------------

class CKinmapCtrl : public COleControl
{
  public:
    CKinmapCtrl();
    ~CKinmapCtrl() override;

    const DispatchMap &GetDispatchMap() const override;
    std::span<const EventDef> GetEventMap() const override { return {}; }
    void DoPropExchange(CPropExchange *px) override;
    void OnResetState() override { COleControl::OnResetState(); }
    void OnDraw(CDC *dc, const CRect &bounds, const CRect &invalid) override;
    DWORD GetMiscStatus() const override;
    // The registered type library: the two dispinterfaces, without members
    // (callers bind late, by name or identifier, through the dispatch map).
    HRESULT GetTypeLib(DWORD lcid, std::shared_ptr<const TypeLib> *lib) const;
    // The control's property pages: CKinmapPropPage.
    std::vector<std::string> GetPropPageIDs() const;
    int OnCreate(CREATESTRUCT *cs) override;
    void OnDestroy() override;

    // ---- scripting ----
    int16_t Connect();
    void Disconnect();
    void OnWindowNameChanged();
    HRESULT SetGroup(int32_t v);

    // ---- the status message ----
    LRESULT OnMotionStatus(WPARAM code, LPARAM block);

    // ---- chart helpers ----
    void ResetChart();
    void AddLevel(int level);

    // Whether a worker handle is held (the worker may have ended already).
    bool HasWorker() const { return workerHandle_; }

    CBarChart chart;
    CBrush whiteBrush;
    // Persisted properties.
    std::string host;
    int32_t httpPort = 80;
    std::string username = "admin", password, windowName;
    int32_t group = 0; // its low 16 bits, sign-extended
    std::string generalCgi = "param.cgi", motionCgi = "kinmap.cgi";
    MotionThreadParam block;
    // Level records charted since the control was made (a diagnostic).
    uint64_t levelRecords = 0;

  private:
    void JoinWorker();
    std::thread worker_;
    bool workerHandle_ = false; // UI thread only

    DECLARE_MESSAGE_MAP()
};

constexpr UINT IDC_BAR_CHART = 1050;

// What Connect accepts as Host: a host name or an IP literal of at most 63
// characters.
bool IsAcceptableHost(const std::string &host);

// The property table as the dispatch map uses it.
const DispatchTable<CKinmapCtrl> &KinmapDispatchTable();

// Identity of the module.
extern const char *const kControlClsid;
extern const char *const kPropPageClsid;
extern const char *const kTypeLibId;
extern const char *const kDispatchIid;
extern const char *const kEventsIid;
extern const char *const kControlProgId;
extern const char *const kPropPageProgId;
constexpr WORD kTypeLibMajor = 1, kTypeLibMinor = 0;
constexpr DWORD kMiscStatus = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST |
                              OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                              OLEMISC_RECOMPOSEONRESIZE;

// The control's only property page ("General", dialog 200): nothing to set.
class CKinmapPropPage : public COlePropertyPage
{
  public:
    CKinmapPropPage();
    std::string GetClassID() const override;
};
// The page factory: a new page of the class, null for another class.
std::unique_ptr<COlePropertyPage> CreatePropertyPage(const std::string &clsid);

HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();

} // namespace kinmap
