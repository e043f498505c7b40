// The paths the user chooses (the archive, the trace, the key sets), walked one part at a time so that no
// link another user planted leads the program anywhere: each part is opened O_PATH | O_NOFOLLOW from the
// folder opened before it, so the kernel follows no link and what was checked is what is used; a link is
// followed by walking its text in turn, and only when it is the user's own or root's. The kernel's
// fs.protected_symlinks does this in sticky world-writable folders when it is switched on; here it holds
// in every folder, for every part, whatever the setting.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// An open file descriptor, closed with its owner.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd();
    TFd(TFd&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
    TFd& operator=(TFd&& other) noexcept;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;

    int Get() const { return FFd; }
    explicit operator bool() const { return FFd >= 0; }
    // Closes now; close's result (a file system may report a failed write only here).
    int Close();

private:
    int FFd = -1;
};

// Where a walk ended: the folder that holds the last part, open, and that part.
struct TWalkedPath {
    TFd folder;             // O_PATH; new files go in through it, never by the path again
    std::string folderText; // the folder as walked, for messages
    std::string name;       // the last part's name in folder (never a link: a link there was followed)
    bool exists = false;    // the last part is there; then entry and st describe it
    TFd entry;              // O_PATH | O_NOFOLLOW
    struct stat st {};
    std::string lastLink; // the link whose text named the last part, when one did; with !exists it leads nowhere
    std::string lastLinkText;
};

// Why a walk stopped.
struct TWalkFailure {
    enum class TKind {
        System,       // err says why (ENOENT: a part of the path itself is missing, ENOTDIR, EACCES, ...)
        ForeignLink,  // link is another user's: not followed
        DanglingLink, // a folder that link names is missing (a share not mounted)
        TooManyLinks, // more than 40 links, or a loop, from link on
    };
    TKind kind = TKind::System;
    int err = 0;
    std::string at;   // System: the part (as walked) where it stopped
    std::string link; // the link concerned (as walked)
    std::string linkText;
    uid_t owner = 0; // ForeignLink: the link's owner
};

// Walks path (absolute, or relative to the working folder). A last part that is a link is followed too,
// so that a file is written or read through the user's own link. True with walked filled, also when the
// last part does not exist (exists false); false with failure filled.
bool WalkPath(const std::string& path, TWalkedPath& walked, TWalkFailure& failure);

// The Russian clause for a failure other than System ("символическая ссылка «…» принадлежит …"), the
// names in it made safe to show.
std::string WalkFailureText(const TWalkFailure& failure);
// A user as messages name one: "nobody (uid 65534)", or "uid 1234" without a name.
std::string UserText(uid_t uid);
// A path (or any outside text) as it may appear in a message: UTF-8 without controls or reordering.
std::string PathForMessage(const std::string& path);
