// The statistics window and the about box.
#include <vidora/dialogs.h>
#include <vidora/vidora_ctrl.h>

#include <cstdio>

namespace vidora
{

namespace
{

// The dialog style has no WS_VISIBLE, so the statistics window stays hidden after Create until
// ShowStatistics calls ShowWindow.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
// The value boxes are read-only edits that scroll sideways, so a figure wider than its box can
// still be read; the code fills them, not the user.
constexpr DWORD kValueStyle = WS_VISIBLE | WS_BORDER | ES_READONLY | ES_AUTOHSCROLL;
constexpr DWORD kShown = WS_VISIBLE;

// Each item gives a window class, style, text, control id and a rectangle in dialog units, which
// MapDialogRect turns into pixels. The three trailing statics have style 0 and id -1: they are
// created hidden and no code reaches them.
constexpr DialogItem kStatisticsItems[] = {
    {"Button", kShown | BS_GROUPBOX, "Video", 231, 7, 7, 103, 58},
    {"Static", kShown, "Format:", 239, 12, 18, 39, 8},
    {"Edit", kValueStyle, "", 203, 56, 18, 48, 12},
    {"Static", kShown, "Resolution:", 241, 12, 29, 40, 8},
    {"Edit", kValueStyle, "", 204, 56, 29, 48, 12},
    {"Static", kShown, "Disp V-FPS:", 233, 12, 40, 39, 8},
    {"Edit", kValueStyle, "", 207, 56, 40, 48, 12},
    {"Static", kShown, "Data-rate:", 235, 12, 52, 39, 8},
    {"Edit", kValueStyle, "", 208, 56, 52, 48, 12},
    {"Button", kShown | BS_GROUPBOX, "Audio", 237, 7, 70, 103, 35},
    {"Static", kShown, "Format:", 238, 13, 81, 40, 8},
    {"Edit", kValueStyle, "", 229, 56, 80, 48, 12},
    {"Static", kShown, "Bit-rate:", 242, 13, 91, 40, 8},
    {"Edit", kValueStyle, "", 210, 56, 91, 48, 12},
    {"Button", kShown | BS_GROUPBOX, "Network", 243, 8, 110, 102, 24},
    {"Static", kShown, "Pkts recv:", 244, 12, 121, 41, 8},
    {"Edit", kValueStyle, "", 211, 56, 121, 48, 12},
    {"Button", kShown | BS_GROUPBOX, "Time", 246, 7, 136, 103, 27},
    {"Static", kShown, "Elapsed:", 247, 13, 147, 39, 8},
    {"Edit", kValueStyle, "", 217, 55, 147, 48, 12},
    {"Edit", kValueStyle, "", 223, 56, 147, 48, 12},
    {"Edit", kValueStyle & ~WS_VISIBLE, "", 212, 49, 155, 48, 12},
    {"Edit", kValueStyle & ~WS_VISIBLE, "", 213, 62, 155, 48, 12},
    {"Edit", kValueStyle & ~WS_VISIBLE, "", 219, 50, 155, 48, 12},
    {"Static", 0, "Pkts lost:", -1, 12, 159, 40, 8},
    {"Static", 0, "Pkts drop:", -1, 12, 159, 40, 8},
    {"Static", 0, "Cam time:", -1, 12, 159, 40, 8},
};

// The template pairs the statistics items with the dialog's id, caption, font face and size,
// dimensions and style.
constexpr DialogTemplate kStatisticsTemplate = {
    202, "Statistics Information", "Arial", 10, 117, 169, kDialogStyle, kStatisticsItems};

// IDOK lets the OK button close the modal about box. The id-225 static receives the build stamp
// through CCtAbout::DoDataExchange.
constexpr DialogItem kAboutItems[] = {
    {"Button", kShown | BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", IDOK, 202, 7, 50, 14},
    {"Static", kShown | SS_ICON, "", -1, 12, 13, 20, 20},
    {"Static", kShown, "", 225, 32, 28, 128, 8},
};

constexpr DialogTemplate kAboutTemplate = {236, "About Vidora Control", "Arial",    10, 259,
                                           56,  kDialogStyle,           kAboutItems};

// The value edits in member order (0: a text no control shows).
constexpr int kValueIds[CSInfoDlg::kValueCount] = {210, 211, 212, 213, 208, 204, 203, 0,
                                                   217, 219, 0,   207, 0,   0,   229};
// Index i pairs labels[i] with control kLabelIds[i] in DoDataExchange, and with texts[i] of a
// StatisticsTexts row in ShowStatistics, so the three orders must match.
constexpr int kLabelIds[CSInfoDlg::kLabelCount] = {231, 239, 241, 233, 235, 237,
                                                   238, 242, 243, 244, 246, 247};

// One language's statistics texts, looked up by exact key: entries 0 to 11 follow kLabelIds'
// order, and entry 12 is the window title.
struct StatisticsTexts {
    const char *key;
    const char *texts[13];
};

// Rows are keyed by a resource DLL name. The first row whose key equals the control's language key
// wins, so a key listed twice only ever finds its first row.
constexpr StatisticsTexts kStatisticsTexts[] = {
    {"ResourceTC.DLL",
     {"影像", "格式", "解析度", "每秒張數", "每秒位元", "聲音", "格式", "每秒位元", "網路",
      "已收封包", "時間", "連線時間", "統計資訊"}},
    {"ResourceJapanese.DLL",
     {"映像", "フォーマット", "解像度", "フレームレート", "データレート", "音声", "フォーマット",
      "ビットレート", "ネットワーク", "受信パケット", "時間", "接続時間", "状態の表示"}},
    {"ResourceFrench.DLL",
     {"image", "format", "résolution", "affichage V-FPS", "data débit ", "audio", "format",
      "bit débit", "réseau", "pkts recv", "temps", "passé", "statistique information"}},
    {"ResourceKorea.DLL",
     {"이미지", "포맷", "해상도", "프레임수", "전송률", "오디오", "포맷", "비트레이트", "네트워크",
      "패킷받기", "시간", "연결시간", "상태표시"}},
    {"ResourceCzech.DLL",
     {"Obraz", "Formát", "Rozlišení", "FPS", "Data rate", "Audio", "Formát", "Bit rate", "Síť",
      "Pkts recv", "Čas", "Uplynulý", "Statistické informace"}},
    {"ResourcePortuguese.DLL",
     {"Imagem", "Formato", "Resolução", "FPS", "Data-taxa", "Áudio", "Formato", "Bit-taxa", "Rede",
      "Pacotes Recebidos", "Hora", "Decorrido", "Informação Estatistica"}},
    {"ResourceSpanish.DLL",
     {"imágen", "Formato", "resolución", "FPS", "Data-rate", "Audio", "Format", "Bit-rate",
      "conexión de red", "Pkts recv", "Horario", "elapsed", "información estática"}},
    {"ResourcePolish.DLL",
     {"Obraz", "Format", "Rozdzielczość", "FPS", "Data-rate", "Audio", "Format", "Bit-rate", "Sieć",
      "Odebrane Pakiety", "Czas", "Czas, który upłynął", "Statystyki"}},
    {"ResourceCroatian.DLL",
     {"Slika", "Format", "Rezolucija", "FPS", "Data-rate", "Audio", "Format", "Bit-rate", "Network",
      "Slika primlj", "Vrijeme", "Proteklo", "Statistička informacija"}},
    {"ResourceGerman.DLL",
     {"Bild", "Format", "Auflösung", "FPS", "Datenrate", "Audio", "Format", "Bitrate", "Netzwerk",
      "Pakete empfangen", "Zeit", "verstrichen", "Statistiken"}},
    {"ResourceHungarian.DLL",
     {"Kép", "Formátum", "Felbontás", "FPS", "Adat-sebesség", "Hang", "Formátum", "Bit-sebesség",
      "Hálózat", "Csomagok", "Idő", "Eltelt", "Statisztika"}},
    {"ResourceExYU.DLL",
     {"Slika", "Format", "Rezolucija", "FPS", "Data rate", "Audio", "Format", "Bit-rate", "Mreža",
      "Pkts recv", "Vreme", "Isteklo Vrema", "Statistika"}},
    {"ResourcePersian.DLL",
     {"عکس", "قالب", "تفکیک پذیری", "نرخ انتقال فریم", "نرخ انتقال", "صدا", "قالب", "نرخ انتقال",
      "شبکه", "بسته های دریافت شده", "زمان", "زمان سپری شده", "اطلاعات آماري مشخصه ها"}},
    {"ResourceFinnish.DLL",
     {"Kuva", "Formaatti", "Resoluutio", "FPS", "Datanopeus", "Ääni", "Formaatti", "Bittinopeus",
      "Verkko", "Vastaanotettu", "Aika", "Käytetty", "Tilastotiedot"}},
    {"ResourceSC.DLL",
     {"图像", "格式", "分辨率", "每秒帧数", "数据速率", "语音", "格式", "比特率", "网络",
      "接收数据", "时间", "连接时间", "参数显示"}},
    {"ResourceRussian.DLL",
     {"Изображение", "Формат", "Разрешение", "Отобр.", "Скорость передачи данных", "Аудио",
      "Формат", "Битрейт", "Сеть", "Pkts recv", "Время", "Истекшее", "Статистическая информация"}},
    {"ResourceGreek.DLL",
     {"Βίντεο", "Συμπίεση", "Ανάλυση", "Εμφ. καρέ", "Ταχύτητα", "Ήχος", "Codec", "Ρυθμός bit",
      "Δίκτυο", "Πακέτα", "Χρόνος", "Πέρασε", "Στατιστικά"}},
    {"Portuguese_Br.DLL",
     {"Imagem", "Formato", "Resolução", "QPS", "Taxa Dados", "Áudio", "Formato", "Taxa Bit", "Rede",
      "Recebidos", "Tempo", "Transcorrido", "Estatísticas"}},
    {"Danish.DLL",
     {"Billede", "Format", "Opløsning", "Disp V-FPS", "Data rate", "Audio", "Format", "Bitrate",
      "Netværk", "Pakker", "Tid", "Udløbet", "Statistik"}},
};

// Returned for any key that matches no row.
constexpr StatisticsTexts kStatisticsOther = {"",
                                              {"Image", "Format", "Resolution", "FPS", "Data rate",
                                               "Audio", "Format", "Bit rate", "Network", "Received",
                                               "Time", "Elapsed", "Statistics Information"}};

// The about box's texts for one language key: the label placed before the build time, and the
// window title.
struct AboutTexts {
    const char *key, *label, *title;
};

constexpr AboutTexts kAboutTexts[] = {
    {"ResourceTC.DLL", "建立時間", "關於"},
    {"ResourceJapanese.DLL", "Build Time", "バージョン"},
    {"ResourceFrench.DLL", "Build Time", "à propos de"},
    {"ResourceKorea.DLL", "생성시간", "대하여"},
    {"ResourceCzech.DLL", "Build Time", "O softwaru"},
    {"ResourcePortuguese.DLL", "Data Construção", "O softwaru"},
    {"ResourceSpanish.DLL", "horario creado", "sobre"},
    {"ResourcePolish.DLL", "Czas utworzenia", "około"},
    {"ResourceCroatian.DLL", "Izgradi vrijeme", "O"},
    {"ResourceGerman.DLL", "Erstellungszeit", "Über"},
    {"ResourceHungarian.DLL", "Build Time", "Névjegy"},
    {"ResourceExYU.DLL", "Build Time", "Objašnjenje"},
    {"ResourcePersian.DLL", "Build Time", "درباره..."},
    {"ResourceFinnish.DLL", "Build Time", "Tietoja"},
    {"ResourceSC.DLL", "发布时间", "关于"},
    {"ResourceRussian.DLL", "Build Time", "Об"},
    {"ResourceGreek.DLL", "Αριθμός build", "Περί"},
    {"Portuguese_Br.DLL", "Data", "Sobre"},
    {"Danish.DLL", "Opbygningstid", "Om"},
};

// Searches in table order and returns a reference into a static table, so the result stays valid
// after the call.
const AboutTexts &about_texts(const std::string &key)
{
    // An unmatched key gets the English label and title.
    static constexpr AboutTexts kOther = {"", "Build Time", "About"};
    for (const AboutTexts &t : kAboutTexts)
        if (key == t.key)
            return t;
    return kOther;
}

// Maps the stream's video codec byte to its name: 26 gives "MJPEG", 96 "MPEG4", 102 "H.264". 255
// gives the same " - " placeholder the empty boxes show, and any other byte gives "Unknown".
const char *video_format(uint8_t code)
{
    switch (code) {
    case 26:
        return "MJPEG";
    case 96:
        return "MPEG4";
    case 102:
        return "H.264";
    case 255:
        return " - ";
    default:
        return "Unknown";
    }
}

// Same scheme for the audio codec byte: 0, 98, 101 and 103 are named, 255 gives " - ", and
// anything else gives "Unknown".
const char *audio_format(uint8_t code)
{
    switch (code) {
    case 0:
        return "G.711";
    case 98:
        return "G.726";
    case 101:
        return "AMR";
    case 103:
        return "AAC";
    case 255:
        return " - ";
    default:
        return "Unknown";
    }
}

// snprintf into a fixed 64-byte buffer, so a longer result is cut to 63 characters and stays
// NUL-terminated. The abbreviated template takes any argument types, so each format must match
// them.
std::string printed(const char *fmt, auto... args)
{
    char text[64];
    snprintf(text, sizeof text, fmt, args...);
    return text;
}

} // namespace

const DialogTemplate &StatisticsTemplate()
{
    return kStatisticsTemplate;
}

const DialogTemplate &AboutTemplate()
{
    return kAboutTemplate;
}

// Hands back a pointer to 13 static C strings; callers index it directly, with no length passed.
const char *const *StatisticsTextsFor(const std::string &key)
{
    for (const StatisticsTexts &t : kStatisticsTexts)
        if (key == t.key)
            return t.texts;
    return kStatisticsOther.texts;
}

// Splits whole seconds into days and a zero-padded clock. For example, 90061 gives 1 day,
// 90061/3600 = 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second, so "1D 01:01:01".
std::string ElapsedText(int64_t s)
{
    // A negative count is shown as "0D 00:00:00", not as negative fields.
    if (s < 0)
        s = 0;
    return printed("%lldD %02d:%02d:%02d", static_cast<long long>(s / 86400),
                   static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60),
                   static_cast<int>(s % 60));
}

// ---- the statistics window -----------------------------------------------------------

BEGIN_MESSAGE_MAP(CSInfoDlg, CDialog)
ON_MESSAGE(WM_CLOSE, OnClose)
ON_MESSAGE(WM_STATS_REFRESH, OnStatsRefresh)
END_MESSAGE_MAP()

CSInfoDlg::~CSInfoDlg() = default;

// Exchanges every value and every label each time UpdateData is called. Values with a zero id are
// skipped, so their strings never reach a control.
void CSInfoDlg::DoDataExchange(CDataExchange *dx)
{
    for (int i = 0; i < kValueCount; i++)
        if (kValueIds[i])
            DDX_Text(dx, kValueIds[i], values[i]);
    for (int i = 0; i < kLabelCount; i++)
        DDX_Text(dx, kLabelIds[i], labels[i]);
}

// Resets the figures to the " - " placeholder and pushes them to the controls; the labels are left
// as they are.
void CSInfoDlg::ClearStatisticsTexts()
{
    for (std::string &v : values)
        v = " - ";
    UpdateData(FALSE);
}

// WPARAM carries the StreamStatistics pointer posted by RefreshStatistics. The object is read on
// this thread when the message arrives, so it must still exist then.
LRESULT CSInfoDlg::OnStatsRefresh(WPARAM wp, LPARAM)
{
    const auto *st = reinterpret_cast<const StreamStatistics *>(wp);
    if (!st)
        return 0;
    values[kVideoFormat] = video_format(st->videoCodec);
    const unsigned w = st->pictureWidth, h = st->pictureHeight;
    // For example, 1280 and 720 give "1280x720"; a zero width or height shows " - ".
    values[kResolution] = w && h ? printed("%-ux%-u", w, h) : " - ";
    // Adding 0.5 before truncating rounds to the nearest frame: 29.6 shows as 30.
    values[kFrameRate] = printed("%d", static_cast<int>(st->averageFrameRate + 0.5f));
    // Bytes in the last second become kilobits. For example, 250000 bytes * 8 / 1000 gives "2000
    // Kbps", and the division truncates.
    values[kDataRate] = printed("%u Kbps", st->bytesLastSecond * 8u / 1000u);
    values[kFramesReceived] = printed("%u", static_cast<uint32_t>(st->totalFrames));
    // Reads the tick counter ShowStatistics pointed elapsed at; with no pointer set the box shows
    // zero time.
    values[kElapsed] = ElapsedText(elapsed ? *elapsed : 0);
    values[kAudioFormat] = audio_format(st->audioCodec);
    // With no audio codec or a zero bit rate the box shows " - ". load() reads the atomic
    // explicitly so its value can be passed through snprintf's variadic arguments.
    values[kAudioBitRate] = st->audioCodec == kCodecNone || st->audioBitRate == 0
                                ? " - "
                                : printed("%-u bps", st->audioBitRate.load());
    // UpdateData(FALSE) pushes the new figures and the current labels into the controls; this is
    // when labels set by ShowStatistics first appear.
    UpdateData(FALSE);
    Render();
    return 0;
}

LRESULT CSInfoDlg::OnClose(WPARAM wp, LPARAM lp)
{
    // Posts the shown flag to the control, so OnStatsClosed runs after this close has been
    // handled. With the flag at 1 it calls ShowStatistics(FALSE), which clears the flag and the
    // session mark.
    pcwin::PostMessage(controlWindow, WM_STATS_CLOSED,
                       static_cast<WPARAM>(StatisticsShownFlag.load()), 0);
    return OnCloseMsg(wp, lp);
}

// A hide request always tears down. A show request does nothing if the window is already shown;
// otherwise it creates, clears, lays out and labels the window, in that order.
void CVexorCtrl::ShowStatistics(BOOL show)
{
    CSInfoDlg &d = statsDlg;
    if (!show) {
        d.StatisticsShownFlag = 0;
        // m_hWnd is checked because the window may already be gone, for example after the close
        // handling in OnClose.
        if (d.m_hWnd)
            d.DestroyWindow();
        session.statisticsOpenMark = 0;
        return;
    }
    if (d.StatisticsShownFlag == 1)
        return;
    // The flag is set before Create, so a close during creation still reports the window as shown.
    d.StatisticsShownFlag = 1;
    d.controlWindow = m_hWnd;
    d.elapsed = &tickCount;
    // Create makes the controls, so every GetItem and MoveDlgItem below must come after it.
    d.Create(nullptr);
    d.ClearStatisticsTexts();
    d.ShowWindow(SW_SHOW);

    // Right-to-left languages read their labels against the values.
    if (language == "Persian")
        for (int id : {239, 241, 233, 235, 238, 242, 244, 247})
            if (CWnd *w = d.GetItem(id))
                w->ModifyStyle(0, SS_RIGHT);
    // Without audio, the audio group and its four controls are hidden and the window loses 80
    // pixels of height; the network and time groups then move up (their y values of 138 and 195
    // against 220 and 275).
    const bool audio = audioMode != 0;
    for (int id : {237, 238, 242, 229, 210})
        if (CWnd *w = d.GetItem(id))
            w->ShowWindow(audio ? SW_SHOW : SW_HIDE);
    const int shift = audio ? 0 : 80;
    d.SetWindowSize(215, 370 - shift);
    // The rectangles below are pixels of a dialog whose Arial 10 gives 7 x 16
    // dialog base units: there each moved control lands on the row the
    // template gives it (the resolution row at 29 units, 58 pixels; the
    // network group at 110 units, 220 pixels). Scaled by this dialog's own
    // base units they keep that place among the rows the template places,
    // whatever line height the face standing in for Arial has (15 pixels
    // for Liberation Sans, where the resolution box covered the frame-rate
    // box). Unchanged with 7 x 16.
    const RECT unit = d.MapDialogRect(RECT{0, 0, 4, 8});
    // Rounds to the nearest pixel. For example, with a 15-pixel base height, y = 58 gives (870 +
    // 8) / 16 = 54; with a 7-pixel base width, x = 98 stays 98.
    auto scale = [](int v, LONG base, int design) {
        return static_cast<int>((v * base + design / 2) / design);
    };
    auto move = [&](int id, int x, int y, int cx, int cy) {
        d.MoveDlgItem(id, scale(x, unit.right, 7), scale(y, unit.bottom, 16),
                      scale(cx, unit.right, 7), scale(cy, unit.bottom, 16));
    };
    // The frames-received and elapsed boxes were 12 pixels high, less than
    // a line of the dialog's font, which cut their figures in half: they
    // take the height of their labels and of the resolution box.
    constexpr int kValueHeight = 20;
    move(243, 12, audio ? 220 : 138, 180, 50);
    move(244, 20, audio ? 243 : 161, 78, 20);
    move(211, 98, audio ? 243 : 161, 90, kValueHeight);
    move(246, 12, audio ? 275 : 195, 180, 50);
    move(247, 20, audio ? 298 : 213, 78, 20);
    move(217, 98, audio ? 298 : 213, 90, kValueHeight);
    // The empty box 223 lies under the elapsed box in the template; left
    // behind when that box moves, it would stand alone as an empty box on
    // the time group's caption.
    if (CWnd *w = d.GetItem(223))
        w->ShowWindow(SW_HIDE);
    // The FPS label and box follow showFPS, and the resolution row sits at 58 when they show and
    // at 70 when they are hidden.
    for (int id : {233, 207})
        if (CWnd *w = d.GetItem(id))
            w->ShowWindow(showFPS ? SW_SHOW : SW_HIDE);
    move(241, 20, showFPS ? 58 : 70, 78, 20);
    move(204, 98, showFPS ? 58 : 70, 78, 20);
    // The session is marked open only after the layout is done; the hide path sets the mark back
    // to 0.
    session.statisticsOpenMark = 1;

    // The labels reach the controls with the next refresh; the title at once.
    const char *const *texts = StatisticsTextsFor(languageKey_);
    // Labels are stored now but shown at the next UpdateData, while the title is set at once
    // through SetWindowText.
    for (int i = 0; i < CSInfoDlg::kLabelCount; i++)
        d.labels[i] = texts[i];
    d.SetWindowText(texts[12]);
    d.Render();
}

void CVexorCtrl::Statistic(BOOL show)
{
    ShowStatistics(show);
}

void CVexorCtrl::OnStatisticsCommand()
{
    // The toolbar command toggles the window only while playing; otherwise it is ignored.
    if (playing)
        ShowStatistics(statsDlg.StatisticsShownFlag ? FALSE : TRUE);
}

LRESULT CVexorCtrl::OnStatsClosed(WPARAM wp, LPARAM)
{
    // wp is the shown flag OnClose posted: 1 closes for good, and 0 shows the window again.
    ShowStatistics(wp == 0 ? TRUE : FALSE);
    return 0;
}

void CVexorCtrl::RefreshStatistics()
{
    // Nothing is posted while the window is hidden or not yet created. The pointer is to the
    // session's own statistics, which the handler reads later.
    if (statsDlg.StatisticsShownFlag && statsDlg.m_hWnd)
        statsDlg.PostMessage(WM_STATS_REFRESH, reinterpret_cast<WPARAM>(&session.stats), 0);
}

// ---- the about box ------------------------------------------------------------------

void CCtAbout::DoDataExchange(CDataExchange *dx)
{
    // Texts are looked up from languageKey, which AboutBox sets before DoModal so that it is ready
    // for this exchange.
    const AboutTexts &t = about_texts(languageKey);
    // The build time is this module's own.
    buildStamp = std::string(t.label) + ":" + __DATE__ + "  " + __TIME__;
    okText = "OK";
    // The title is set again on every data exchange, not only when the dialog opens.
    SetWindowText(t.title);
    DDX_Text(dx, 225, buildStamp);
    DDX_Text(dx, IDOK, okText);
}

void CVexorCtrl::AboutBox()
{
    // A modal box on the stack: DoModal returns only after the box closes, and the object is then
    // destroyed.
    CCtAbout about(this);
    about.languageKey = languageKey_;
    about.DoModal();
}

} // namespace vidora
