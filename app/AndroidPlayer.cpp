/*
 * Runs the file-browser form: it lists the files, then the sub-folders, of the folder in
 * CurrentDir, steps into a folder or hands a file to Form2 for playback, moves up to the parent,
 * deletes the selected file after a confirmation, and takes in files that other programs open in
 * the app. CurrentDir is shared by every handler, and each action that changes it or the folder's
 * contents ends in Button1Click, which rebuilds the list. FormCreate must run first: it sets
 * DocumentsDir and installs the event handler through which opened URLs arrive. An opened URL is
 * queued to the main thread, decoded to a path, moved from a tmp folder into Documents when it
 * lies in one, and played.
 */
#include "app/AndroidPlayer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/Icons.h"
#include "app/Unit2.h"
#include "foundation/NSFileManager.h"
#include "rtl/SysUtils.h"
#include "rtl/Thread.h"

// Folder the list shows. It is empty until the first refresh fills it with the Documents path.
std::string CurrentDir;
// Documents path with a trailing slash, set in FormCreate. Imported file names are appended to it
// directly.
std::string DocumentsDir;
TForm1* Form1 = nullptr;

namespace {

std::string DocumentsPath() { return NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0]; }

// "/a/b/c" gives "/a/b"; "/a" gives "" because its slash is at index 0; a path with no slash also
// gives "".
std::string DirectoryPart(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string FileName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each byte goes through unsigned char, so bytes above 127, such as those of UTF-8 names, never
// reach tolower as negative values.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsDirectory(const std::string& path)
{
    bool dir = false;
    return NSFileManager::defaultManager().fileExistsAtPath(path, &dir) && dir;
}

bool IsFile(const std::string& path)
{
    bool dir = false;
    return NSFileManager::defaultManager().fileExistsAtPath(path, &dir) && !dir;
}

// The dir flag starts false, so an entry the check does not mark as a directory counts as a file.
std::vector<std::string> ListEntries(const std::string& folder, bool folders)
{
    std::vector<std::string> kept;
    const NSFileManager& fm = NSFileManager::defaultManager();
    for (const std::string& name : fm.contentsOfDirectoryAtPath(folder)) {
        const std::string path = folder + "/" + name;
        bool dir = false;
        fm.fileExistsAtPath(path, &dir);
        if (dir == folders)
            kept.push_back(path);
    }
    return kept;
}

} // namespace

std::string DecodeOpenedURL(const std::string& url)
{
    static const std::string prefix = "file:///private";
    std::string rest;
    for (size_t i = 0; i < url.size();) {
        if (Lower(url.substr(i, prefix.size())) == prefix) {
            i += prefix.size();
            continue;
        }
        rest += url[i++];
    }
    // Value of one hex digit, or -1 for any other character.
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string decoded;
    for (size_t i = 0; i < rest.size(); i++) {
        // An escape needs two hex digits after the percent sign, otherwise the sign is copied as
        // it is: "%41b" gives "Ab", while "a%4" and "%zz" stay unchanged.
        if (rest[i] == '%' && i + 2 < rest.size() + 0 && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    return decoded;
}

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner)
{
    SetBorderStyle(TFmxFormBorderStyle::None);
    SetFillColor(0xFFF5F5F5); // white smoke
    SetBounds(0, 0, 480, 800);
    StyleBook1 = new TStyleBook(this);
    SetStyleBook(StyleBook1);

    Image1 = new TImage(this);
    Image1->SetParent(this);
    Image1->SetAlign(TAlignLayout::Contents);
    Image1->SetWrapMode(TImageWrapMode::Stretch);
    Image1->SetBitmap(MakeIcon(TIcon::Background, 64));
    // Taps go through the background picture to the list and the buttons laid over it.
    Image1->SetHitTest(false);

    lblInfo = new TLabel(this);
    lblInfo->SetParent(this);
    lblInfo->SetAlign(TAlignLayout::Top);
    lblInfo->SetHeight(33);
    lblInfo->SetStyleLookup("embossedlabel");
    lblInfo->SetFontSize(14);
    lblInfo->SetFontColor(TAlphaColors::White);
    lblInfo->SetTextAlign(TTextAlign::Center);
    lblInfo->SetText("可通过爱思助手、网盘、QQ等导入视频");

    Panel1 = new TPanel(this);
    Panel1->SetParent(this);
    Panel1->SetAlign(TAlignLayout::Bottom);
    Panel1->SetHeight(47);

    Layout1 = new TLayout(this);
    Layout1->SetParent(Panel1);
    Layout1->SetAlign(TAlignLayout::Center);
    Layout1->SetBounds(0, 0, 342, 50);
    // The buttons are 80 wide at x 0, 131 and 262, so the last one ends at 342, the width of
    // Layout1.
    auto button = [this](const char* text, float x) {
        auto* b = new TButton(this);
        b->SetParent(Layout1);
        b->SetBounds(x, 6, 80, 38);
        b->SetText(text);
        return b;
    };
    Button1 = button("刷新", 0);
    Button3 = button("上级目录", 131);
    Button4 = button("删除", 262);
    Button1->OnClick = [this](TObject* s) { Button1Click(s); };
    Button3->OnClick = [this](TObject* s) { Button3Click(s); };
    Button4->OnClick = [this](TObject* s) { Button4Click(s); };

    lbFiles = new TListBox(this);
    lbFiles->SetParent(this);
    lbFiles->SetAlign(TAlignLayout::Client);
    lbFiles->SetOpacity(0.7f);
    lbFiles->SetItemHeight(48);
    lbFiles->SetDefaultItemStyle("listboxitemnodetail");
    lbFiles->SetSorted(true);
    lbFiles->OnItemClick = [this](TObject* s, TListBoxItem* item) { lbFilesItemClick(s, item); };

    // Never shown. It only holds the folder picture that Button1Click copies onto folder items.
    ImageFolder = new TImage(this);
    ImageFolder->SetParent(this);
    ImageFolder->SetVisible(false);
    ImageFolder->SetBitmap(MakeIcon(TIcon::Folder, 256));

    // FormCreate refreshes the list through lbFiles and ImageFolder, so it is wired after they are
    // built.
    OnCreate = [this](TObject* s) { FormCreate(s); };
}

void TForm1::FormCreate(TObject*)
{
    CurrentDir.clear();
    // The playback form's speed state starts at normal speed, and its seek-throttle counter starts
    // at zero.
    LastSpeedValue = 1.0f;
    SpeedFactor = 1.0;
    SeekChangeCount = 0;
    DocumentsDir = DocumentsPath();
    // ImportOpenedFile appends a file name straight to DocumentsDir, so the slash must be there.
    if (DocumentsDir.empty() || DocumentsDir.back() != '/')
        DocumentsDir += '/';
    // Without the event service no opened URL is handled, but the list still loads.
    if (IFMXApplicationEventService* service = ApplicationEventService())
        service->SetApplicationEventHandler(
            [this](TApplicationEvent e, TObject* context) { return HandleAppEvent(e, context); });
    Button1Click(nullptr);
}

std::vector<std::string> TForm1::ListFiles(const std::string& Folder) { return ListEntries(Folder, false); }

std::vector<std::string> TForm1::ListFolders(const std::string& Folder) { return ListEntries(Folder, true); }

void TForm1::Button1Click(TObject*)
{
    if (CurrentDir.empty())
        CurrentDir = DocumentsPath();
    // If the folder has gone, nothing is cleared and the old list stays.
    if (!IsDirectory(CurrentDir))
        return;
    const std::string folder = CurrentDir;
    const std::vector<std::string> files = ListFiles(folder);
    lbFiles->Clear();
    lbFiles->BeginUpdate();
    // If building an item throws, EndUpdate still runs, so the list is not left in update mode,
    // and the exception is rethrown.
    try {
        for (const std::string& path : files) {
            auto* item = new TListBoxItem(lbFiles);
            item->SetText(FileName(path));
            item->ItemData().SetText(FileName(path));
            lbFiles->AddObject(item);
        }
        for (const std::string& path : ListFolders(folder)) {
            auto* item = new TListBoxItem(lbFiles);
            item->SetText(FileName(path));
            item->ItemData().SetText(FileName(path));
            // Folder items differ from file items only by this picture.
            item->ItemData().SetBitmap(ImageFolder->Bitmap());
            lbFiles->AddObject(item);
        }
    } catch (...) {
        lbFiles->EndUpdate();
        throw;
    }
    lbFiles->EndUpdate();
    lbFiles->SetSorted(true);
}

// Adds one slash only when CurrentDir lacks one: "/d" and "a.mp4" give "/d/a.mp4", and "/d/" gives
// the same.
std::string TForm1::EntryPath(const std::string& name) const
{
    std::string path = CurrentDir;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + name;
}

void TForm1::lbFilesItemClick(TObject*, TListBoxItem* Item)
{
    if (Item->Text().empty()) {
        ShowMessage("请选择视频文件");
        return;
    }
    // An entry that is now neither a file nor a folder, for example one removed since the listing,
    // does nothing.
    const std::string path = EntryPath(Trim(Item->Text()));
    if (IsFile(path)) {
        Form2->OpenForPlayback(path);
    } else if (IsDirectory(path)) {
        CurrentDir = path;
        Button1Click(nullptr);
    }
}

void TForm1::Button3Click(TObject*)
{
    // Going up stops where the current folder's parent equals the parent of Documents. With
    // Documents at "/h/Documents" and CurrentDir "/h/Documents/a", the parents are "/h/Documents"
    // and "/h", which differ, so CurrentDir becomes "/h/Documents". There both parents are "/h".
    if (DirectoryPart(CurrentDir) != DirectoryPart(DocumentsPath())) {
        CurrentDir = DirectoryPart(CurrentDir);
        Button1Click(nullptr);
    } else {
        ShowMessage("已经是文档根目录");
    }
}

void TForm1::Button4Click(TObject*)
{
    // The answer arrives through the callback, which reaches the form through the global Form1.
    // The selection is checked only after the user confirms.
    MessageDlg("确定要删除此文件?", TMsgDlgType::mtInformation, mbYes | mbNo,
               [](TModalResult result) { Form1->DeleteConfirmed(result); });
}

void TForm1::DeleteConfirmed(TModalResult AResult)
{
    if (AResult == mrYes)
        DeleteSelectedFile();
}

void TForm1::DeleteSelectedFile()
{
    if (lbFiles->ItemIndex() < 0) {
        ShowMessage("请选择相应视频文件名后再点删除");
        return;
    }
    // Exactly the entry shown: a trimmed name could name another file.
    const std::string name = lbFiles->ListItems(lbFiles->ItemIndex())->Text();
    // A name made only of blanks deletes nothing.
    if (Trim(name).empty())
        return;
    ::unlink(EntryPath(name).c_str()); // a folder or a vanished file is left alone
    // The list is rebuilt whether or not the unlink succeeded.
    Button1Click(nullptr);
}

// Returns true for every event. Opened-URL work is queued to the main thread, so it runs after
// this handler has returned.
bool TForm1::HandleAppEvent(TApplicationEvent AAppEvent, TObject* AContext)
{
    if (AAppEvent == TApplicationEvent::OpenURL)
        TThread::Queue(nullptr, [this, AContext] { ImportOpenedFile(AContext); });
    return true;
}

void TForm1::ImportOpenedFile(TObject* AContext)
{
    // Contexts of any other type carry no URL and are ignored.
    auto* context = dynamic_cast<TiOSOpenApplicationContext*>(AContext);
    if (!context)
        return;
    std::string path = DecodeOpenedURL(context->URL());
    const std::string destination = DocumentsDir + FileName(path);
    if (!IsFile(path))
        return;
    // Only a path with a "/tmp/" folder, in any case, is moved into Documents; a file anywhere
    // else is played where it lies.
    if (Lower(path).find("/tmp/") != std::string::npos) {
        // Replace the destination in one step: a failed move loses nothing.
        const std::string temporary = destination + ".lumevo-import";
        std::string error;
        ::unlink(temporary.c_str());
        // If the move fails, the file stays where it was and the exception goes out of the queued
        // call.
        if (!NSFileManager::defaultManager().moveItemAtPath(path, temporary, &error))
            throw Exception(Format("Cannot move \"%s\". %s", path.c_str(), error.c_str()));
        // rename replaces any file already at the destination in one step.
        if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
            // The error text is taken before the move back, which could change errno.
            const std::string reason = std::strerror(errno);
            NSFileManager::defaultManager().moveItemAtPath(temporary, path);
            throw Exception(Format("Cannot replace \"%s\". %s", destination.c_str(), reason.c_str()));
        }
        // Playback and the list both use the copy in Documents.
        path = destination;
    }
    Form2->OpenForPlayback(path);
    // The refresh shows the imported file when CurrentDir is the Documents folder.
    Button1Click(nullptr);
}
