// Error reporting: a localized message box when the page allows it, and
// always the OnError event on the control's window thread.
#include <vidora/vidora_ctrl.h>

namespace vidora
{

namespace
{

// The languages that have boxes of their own; OTHER picks the English-text rows.
enum Lang { SC, PT_BR, DA, EL, OTHER };

// One row of the table: an error code, a language, and the message text and caption for that pair.
struct Box {
    int code;
    Lang lang;
    const char *text;
    const char *caption;
};

// Danish has boxes of its own for the recording and snapshot errors only.
const Box kBoxes[] = {
    {512, SC, "连接失败", "超时"},
    {512, PT_BR, "Falha ao conectar-se", "Tempo Esgotado"},
    {512, EL, "Αποτυχία σύνδεσης", "Χρον. όριο σύνδεσης"},
    {512, OTHER, "Connect fail!", "Timeout"},
    {1024, SC, "暂时无法使用,也许正被其他客户端占用，或请检查您上传音频网络设置是否正确",
     "上传音频"},
    {1024, PT_BR,
     "Indisponível no momento\n A opção não pode ser concluida pois outro usuário pode esta "
     "usando a mesma opção.",
     "Carregar áudio"},
    {1024, EL,
     "Μη διαθέσιμο.\n Μπορεί να χρησιμοποιείται από άλλο χρήστη ή ελέγξτε τις συθμίσεις "
     "δικτύου για αποστολή ήχου",
     "Αποστολή ήχου"},
    {1024, OTHER,
     "Not available now!.\nMay be occupided by another client or \ncheck your network setting "
     "for audio uploading.",
     "Audio upload"},
    {1033, SC, "也许正被其他客户端占用，或请检查您上传音频网络设置是否正确", "断开连接"},
    {1033, PT_BR,
     "A opção não pode ser concluida pois outro usuário pode esta usando a mesma opção.",
     "Disconectado"},
    {1033, EL,
     "Μπορεί να χρησιμοποιείται από άλλο χρήστη ή ελέγξτε τις συθμίσεις δικτύου για "
     "αποστολή ήχου",
     "Αποσυνδεδεμένος"},
    {1033, OTHER,
     "May be occupided by another client or \ncheck your network setting for audio uploading.",
     "Disconnected"},
    {1034, SC, "上传音频失败", "超时"},
    {1034, PT_BR, "Falha ao carregar o arquivo de áudio", "Tempo Esgotado"},
    {1034, EL, "Αποτυχία αποστολής ροής ήχου.", "Χρον. όριο σύνδεσης"},
    {1034, OTHER, "Uploading audio streaming is fail.", "Timeout"},
    {1282, SC, "没有足够的权限在该路径下录像!", "错误"},
    {1282, PT_BR,
     "Não é possivel gravar neste caminho. Escolha outro caminho ou verifique os privilégios "
     "do seu sistema para gravar neste diretório.",
     "Erro"},
    {1282, DA, "Har ikke rettigheder nok til at optage i dette directory", "Error"},
    {1282, EL, "Δεν έχετε επαρκή δικαιώματα εγγραφής στο φάκελο", "Σφάλμα"},
    {1282, OTHER, "Not have enough privilege to record on this directory!", "Error"},
    {1283, SC, "没有足够的权限在该路径下抓图!", "错误"},
    {1283, PT_BR,
     "Não é possivel gravar neste caminho. Escolha outro caminho ou verifique os privilégios "
     "do seu sistema para gravar neste diretório.",
     "Erro"},
    {1283, DA, "Har ikke rettigheder nok til at optage snapshots i dette directory", "Error"},
    {1283, EL, "Δεν έχετε επαρκή δικαιώματα λήψης στιγμιότυπου", "Σφάλμα"},
    {1283, OTHER, "Not have enough privilege to snapshot on this directory!.", "Error"},
};

// Linear search for the first row matching both code and language. Every code in the table has an
// OTHER row, so null comes back only for a code that has no rows at all.
const Box *find_box(int code, Lang lang)
{
    for (const Box &b : kBoxes)
        if (b.code == code && b.lang == lang)
            return &b;
    return nullptr;
}

} // namespace

// The box for code in the language of key; null for a code without one.
bool ErrorBoxFor(int code, const std::string &key, std::string *text, std::string *caption,
                 UINT *type)
{
    // Any key not listed here, including the Danish key for a code other than 1282 or 1283, falls
    // to OTHER. Danish therefore gets the English text for those other codes instead of no box.
    Lang lang = OTHER;
    if (key == "ResourceSC.DLL")
        lang = SC;
    else if (key == "Portuguese_Br.DLL")
        lang = PT_BR;
    else if (key == "Danish.DLL" && (code == 1282 || code == 1283))
        lang = DA;
    else if (key == "ResourceGreek.DLL")
        lang = EL;
    const Box *b = find_box(code, lang);
    if (!b)
        return false;
    *text = b->text;
    *caption = b->caption;
    *type = code == 512 ? MB_OK : MB_ICONERROR;
    // Code 512 gets a plain MB_OK box and every other code gets MB_ICONERROR; the output
    // parameters are written only on success.
    return true;
}

// The box is optional and depends on displayMessages, while the OnError notification is always
// posted to the control's window. The result of that post is returned. On the window's own thread
// the box is shown at once, and it is dismissed before the event is sent.
LRESULT CVexorCtrl::ReportError(int code, const char *text)
{
    if (displayMessages) {
        // Boxes belong to the window's thread; another thread asks it to
        // show one (the request is handled before the event below).
        if (GetCurrentThreadId() == uiThread_)
            ShowErrorBox(code);
        else
            SendNotifyMessage(m_hWnd, WM_VIEWER_ERROR_BOX, static_cast<WPARAM>(code), 0);
    }
    // The code travels in WPARAM and the text pointer in LPARAM, for the WM_VIEWER_ERROR handler.
    return SendNotifyMessage(m_hWnd, WM_VIEWER_ERROR, static_cast<WPARAM>(code),
                             reinterpret_cast<LPARAM>(text));
}

// Activates the control, leaves full screen, then looks up the box for the current language key. A
// code without a row shows nothing, but full screen has still been left.
void CVexorCtrl::ShowErrorBox(int code)
{
    SetActiveWindow(m_hWnd);
    // A box must not open behind the full-screen window.
    if (fullScreen) {
        fullScreen = 0;
        // Applies the cleared flag, as when the property itself changes.
        OnFullScreenChanged();
    }
    std::string text, caption;
    UINT type;
    if (ErrorBoxFor(code, LanguageKey(), &text, &caption, &type))
        MessageBoxA(m_hWnd, text, caption, type);
}

// The handler that other threads reach through WM_VIEWER_ERROR_BOX; the error code comes from
// WPARAM.
LRESULT CVexorCtrl::OnErrorBoxRequest(WPARAM wp, LPARAM)
{
    ShowErrorBox(static_cast<int>(wp));
    return 0;
}

} // namespace vidora
