/*
 * Resolves a path by keeping a queue of parts and one open folder, and turning each part into a
 * descriptor relative to that folder. A plain folder replaces the open one, while an accepted link
 * puts the parts of its text at the front of the queue, so links inside links go through the same
 * checks. The walk ends at the last part in the queue, whether it exists or not, and hands the
 * open descriptors to the caller. On failure it fills a record that the text functions at the end
 * turn into a message.
 */
#include "common/PathWalk.h"

#include "common/Utf8.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

TFd::~TFd()
{
    if (FFd >= 0)
        ::close(FFd);
}

// FFd becomes -1 before the descriptor is closed, so a second call returns 0 and the destructor
// does not close the same number again, even when close reports an error.
int TFd::Close() { return FFd < 0 ? 0 : ::close(std::exchange(FFd, -1)); }

TFd& TFd::operator=(TFd&& other) noexcept
{
    if (this != &other) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = std::exchange(other.FFd, -1);
    }
    return *this;
}

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// A part taken from a link carries that link's index in the walk's list, so a missing target can
// be blamed on the link that named it.
struct TPart {
    std::string name;
    int link; // which followed link's text gave this part; -1: the path itself
};

std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The parts of text, in front of those still to walk. A text that ends with a slash names a folder: the
// part "." after it makes the walk open its last part as one.
void PutInFront(std::deque<TPart>& parts, const std::string& text, int link)
{
    // Empty parts are dropped: "a//b/" gives "a", "b", ".", and "/" alone gives just ".".
    std::vector<TPart> found;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t slash = text.find('/', at);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > at)
            found.push_back({text.substr(at, end - at), link});
        at = end + 1;
    }
    if (found.empty() || text.back() == '/')
        found.push_back({".", link});
    // The new parts go before the rest: with "c" still waiting, a link whose text is "a/b" leaves
    // "a", "b", "c".
    parts.insert(parts.begin(), found.begin(), found.end());
}

// Returns false so that callers can return its result directly. It clears the whole record first,
// so link, linkText and owner have to be set after the call.
bool Fail(TWalkFailure& failure, TWalkFailure::TKind kind, int err, const std::string& at)
{
    failure = {};
    failure.kind = kind;
    failure.err = err;
    failure.at = at;
    return false;
}

bool ReadLink(int fd, std::string& text)
{
    // One byte more than PATH_MAX, because readlinkat cuts a long text without an error; a
    // completely filled buffer is therefore treated as too long.
    text.assign(PATH_MAX + 1, '\0');
    // The link opened itself (O_PATH | O_NOFOLLOW): its text is that of the link whose owner was checked.
    const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
    if (n < 0)
        return false;
    if (static_cast<std::size_t>(n) >= text.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    text.resize(static_cast<std::size_t>(n));
    return true;
}

} // namespace

bool WalkPath(const std::string& path, TWalkedPath& walked, TWalkFailure& failure)
{
    walked = {};
    if (path.empty())
        return Fail(failure, TWalkFailure::TKind::System, ENOENT, path);
    std::vector<std::pair<std::string, std::string>> links; // followed: where, and their texts
    std::deque<TPart> parts;
    PutInFront(parts, path, -1);
    const bool absolute = path.front() == '/';
    TFd folder(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string shown = absolute ? "/" : "";
    if (!folder)
        return Fail(failure, TWalkFailure::TKind::System, errno, shown.empty() ? "." : shown);
    const uid_t me = ::geteuid();
    while (!parts.empty()) {
        const TPart part = std::move(parts.front());
        parts.pop_front();
        // Taken after the pop, and true only for now: if this part proves to be a link, its text
        // refills the queue and the walk goes on.
        const bool last = parts.empty();
        const std::string at = Join(shown, part.name);
        constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        // A folder on the way is opened as one (an automounted share is mounted then); a link in its place
        // fails that and is opened as itself.
        TFd entry(::openat(folder.Get(), part.name.c_str(), kFlags | (last ? 0 : O_DIRECTORY)));
        // The second open also succeeds for a regular file in a folder's place; the S_ISDIR check
        // below turns that one away.
        if (!entry && !last && errno == ENOTDIR)
            entry = TFd(::openat(folder.Get(), part.name.c_str(), kFlags));
        if (!entry) {
            // Saved at once, since later calls may overwrite errno.
            const int err = errno;
            // A missing last part counts as success, so the caller can create it in walked.folder.
            // For "new/" the last part is ".", so a missing "new" fails as a System error instead.
            if (err == ENOENT && last) {
                walked.folder = std::move(folder);
                walked.folderText = shown;
                walked.name = part.name;
                if (part.link >= 0) {
                    walked.lastLink = links[static_cast<std::size_t>(part.link)].first;
                    walked.lastLinkText = links[static_cast<std::size_t>(part.link)].second;
                }
                return true;
            }
            if (err == ENOENT && part.link >= 0) {
                Fail(failure, TWalkFailure::TKind::DanglingLink, err, at);
                failure.link = links[static_cast<std::size_t>(part.link)].first;
                failure.linkText = links[static_cast<std::size_t>(part.link)].second;
                return false;
            }
            return Fail(failure, TWalkFailure::TKind::System, err, at);
        }
        struct stat st {};
        if (::fstat(entry.Get(), &st) != 0)
            return Fail(failure, TWalkFailure::TKind::System, errno, at);
        // Type and owner come from fstat on the open descriptor, and ReadLink uses the same one,
        // so replacing the name in between changes nothing.
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != me && st.st_uid != 0) {
                Fail(failure, TWalkFailure::TKind::ForeignLink, EPERM, at);
                failure.link = at;
                failure.owner = st.st_uid;
                return false;
            }
            // Forty links are followed and the next one fails, which also ends a loop of links.
            if (links.size() >= kMaxLinks) {
                Fail(failure, TWalkFailure::TKind::TooManyLinks, ELOOP, at);
                failure.link = links.front().first;
                return false;
            }
            std::string text;
            if (!ReadLink(entry.Get(), text))
                return Fail(failure, TWalkFailure::TKind::System, errno, at);
            if (text.empty())
                return Fail(failure, TWalkFailure::TKind::System, ENOENT, at);
            links.emplace_back(at, text);
            // An absolute text restarts at the root. A relative one continues from folder, which
            // still is the folder holding the link.
            if (text.front() == '/') {
                folder = TFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                shown = "/";
                if (!folder)
                    return Fail(failure, TWalkFailure::TKind::System, errno, "/");
            }
            PutInFront(parts, text, static_cast<int>(links.size() - 1));
            continue;
        }
        if (last) {
            walked.folder = std::move(folder);
            walked.folderText = shown;
            walked.name = part.name;
            walked.exists = true;
            walked.entry = std::move(entry);
            walked.st = st;
            if (part.link >= 0) {
                walked.lastLink = links[static_cast<std::size_t>(part.link)].first;
                walked.lastLinkText = links[static_cast<std::size_t>(part.link)].second;
            }
            return true;
        }
        if (!S_ISDIR(st.st_mode))
            return Fail(failure, TWalkFailure::TKind::System, ENOTDIR, at);
        // The old folder is closed by this move. The text in shown is only extended, so ".." stays
        // visible in it while the descriptor really goes up.
        folder = std::move(entry);
        shown = at;
    }
    return Fail(failure, TWalkFailure::TKind::System, ENOENT, path); // not reached: the last part returns
}

std::string PathForMessage(const std::string& path) { return TextForPeople(path); }

// Falls back to the bare number when the lookup fails, finds nobody, gives an empty name or needs
// more than the buffer holds.
std::string UserText(uid_t uid)
{
    const std::string number = "uid " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name
        && *found->pw_name)
        return TextForPeople(found->pw_name) + " (" + number + ")";
    return number;
}

// A System failure gives an empty string, so the caller has to word that case from err and at.
std::string WalkFailureText(const TWalkFailure& failure)
{
    const std::string link = "символическая ссылка «" + PathForMessage(failure.link) + "»";
    switch (failure.kind) {
    case TWalkFailure::TKind::ForeignLink:
        return link + " принадлежит пользователю " + UserText(failure.owner)
               + "; программа идёт только по своим ссылкам и ссылкам root (чужую ссылку мог оставить другой "
                 "пользователь, чтобы подменить ваш файл)";
    case TWalkFailure::TKind::DanglingLink:
        return link + " ведёт на «" + PathForMessage(failure.linkText)
               + "», которого нет (не подключён диск или сетевая папка?)";
    case TWalkFailure::TKind::TooManyLinks:
        return "слишком много символических ссылок (больше " + std::to_string(kMaxLinks) + ", начиная с «"
               + PathForMessage(failure.link) + "»)";
    case TWalkFailure::TKind::System: break;
    }
    return {};
}
