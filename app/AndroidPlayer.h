// The file list: the Documents folder and its sub-folders, refresh, parent
// folder, delete, and files opened in the app from other programs.
#pragma once

#include <string>
#include <vector>

#include "fmx/Forms.h"
#include "fmx/Image.h"
#include "fmx/ListBox.h"
#include "fmx/Platform.h"
#include "fmx/StdCtrls.h"

class TForm1 : public TForm {
public:
    explicit TForm1(TComponent* AOwner);

    void FormCreate(TObject* Sender);
    void Button1Click(TObject* Sender);
    void lbFilesItemClick(TObject* Sender, TListBoxItem* Item);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    bool HandleAppEvent(TApplicationEvent AAppEvent, TObject* AContext);

    static std::vector<std::string> ListFiles(const std::string& Folder);
    static std::vector<std::string> ListFolders(const std::string& Folder);
    void DeleteSelectedFile();
    void DeleteConfirmed(TModalResult AResult);
    void ImportOpenedFile(TObject* AContext);

    TImage* Image1;
    TListBox* lbFiles;
    TLabel* lblInfo;
    TPanel* Panel1;
    TLayout* Layout1;
    TButton* Button1;
    TButton* Button3;
    TButton* Button4;
    TImage* ImageFolder;
    TStyleBook* StyleBook1;

private:
    std::string EntryPath(const std::string& name) const;
};

// Unit state, one copy for the process.
extern std::string CurrentDir;
extern std::string DocumentsDir;
extern TForm1* Form1;

// "file:///private" removed (any case), then percent escapes decoded as UTF-8
// bytes; a plus sign stays.
std::string DecodeOpenedURL(const std::string& url);
