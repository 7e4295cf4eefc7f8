#include "model/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

namespace velora::core {

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the symbolic link `link` leads; a relative destination is relative to
// the link's folder.
std::string link_destination(const std::string& link) {
    char destination[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), destination, sizeof destination);
    if (n < 0) {
        const int error = errno;
        throw FileError(error, "cannot read the symbolic link " + link, link);
    }
    if (static_cast<std::size_t>(n) == sizeof destination)
        throw FileError(ENAMETOOLONG, "the symbolic link " + link + " leads to too long a name", link);
    const std::string text(destination, static_cast<std::size_t>(n));
    const std::size_t slash = link.find_last_of('/');
    if (slash == std::string::npos || (!text.empty() && text.front() == '/')) return text;
    return link.substr(0, slash + 1) + text;
}

// The file a save replaces or creates, found as open() would find it.
struct SaveTarget {
    std::string path;  // the path given, or where its symbolic links lead
    bool exists = false;
    mode_t mode = 0;  // the existing file's permission bits
};

SaveTarget save_target(const std::string& given) {
    constexpr int max_links = 40;  // as the kernel allows in one lookup
    SaveTarget target{given};
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(target.path.c_str(), &info) != 0) {
            // A new file; a missing folder is named when no file can be made in it.
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) return target;
            throw FileError(error, "cannot save " + target.path, target.path);
        }
        if (S_ISLNK(info.st_mode)) {
            if (links == max_links) throw FileError(ELOOP, "cannot save " + given, given);
            target.path = link_destination(target.path);
        } else if (S_ISDIR(info.st_mode)) {
            throw FileError(EISDIR, "cannot save " + given + ": " + target.path + " is a folder", target.path);
        } else if (!S_ISREG(info.st_mode)) {
            // Replacing a device or a pipe with a regular file is never what was meant.
            throw FileError(EINVAL, "cannot save " + given + ": " + target.path + " is not a regular file", target.path,
                            "Not a regular file");
        } else {
            target.exists = true;
            target.mode = info.st_mode & 0777;
            return target;
        }
    }
}

// The folder a save writes in, held open: every name the save makes there is
// short and relative to it, so a target whose path lies close to PATH_MAX
// still gets a temporary file beside it. Opened for lookups alone, which a
// folder one may write in but not list still allows.
class SaveFolder {
public:
    explicit SaveFolder(std::string target)
        : target_(std::move(target)),
          path_(folder_of(target_)),
          fd_(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) {
            const int error = errno;
            if (error == ENOENT)
                throw FileError(error, "cannot save " + target_ + ": the folder " + path_ + " does not exist", path_,
                                "No such folder");
            throw FileError(error, "cannot create a file in " + path_ + " to save " + target_, path_);
        }
    }
    ~SaveFolder() { ::close(fd_); }
    SaveFolder(const SaveFolder&) = delete;
    SaveFolder& operator=(const SaveFolder&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    // The target's name in the folder.
    std::string target_name() const { return target_.substr(target_.find_last_of('/') + 1); }
    [[noreturn]] void cannot_create(int error) const {
        throw FileError(error, "cannot create a file in " + path_ + " to save " + target_, path_);
    }

    // Makes a rename in the folder survive a crash. The new file is already
    // whole and in place, and some file systems cannot sync a folder, so this
    // is best effort.
    void sync() const {
        const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    }

    void remove_abandoned_temporaries() const;

private:
    std::string target_;
    std::string path_;
    int fd_;
};

// A fresh temporary file name: ".brevix-<pid>-<number>.tmp", naming the
// process that made it.
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    return ".brevix-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// The process named by a temporary file's name, or 0 for any other name.
pid_t temporary_owner(const char* name) {
    constexpr std::string_view prefix = ".brevix-", suffix = ".tmp";
    std::string_view rest(name);
    if (rest.substr(0, prefix.size()) != prefix) return 0;
    rest.remove_prefix(prefix.size());
    const auto digits = [&rest] {
        std::size_t n = 0;
        while (n < rest.size() && n < 10 && rest[n] >= '0' && rest[n] <= '9') ++n;
        const std::string_view taken = rest.substr(0, n);
        rest.remove_prefix(n);
        return taken;
    };
    const std::string_view pid = digits();
    if (pid.empty() || rest.empty() || rest.front() != '-') return 0;
    rest.remove_prefix(1);
    if (digits().empty() || rest != suffix) return 0;
    const long value = std::strtol(std::string(pid).c_str(), nullptr, 10);
    return value > 0 && value <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(value) : 0;
}

// A save killed between making its temporary file and renaming it leaves the
// file behind; later saves in the folder remove such files once their process
// is gone. A file something wrote in the last hour stays: it may belong to a
// live process of another machine or container sharing the folder, whose
// number means nothing here. Best effort, like the folder's sync.
constexpr time_t abandoned_after_seconds = 3600;

void SaveFolder::remove_abandoned_temporaries() const {
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    const time_t now = ::time(nullptr);
    const pid_t own = ::getpid();
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = temporary_owner(entry->d_name);
        if (owner == 0 || owner == own || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::fstatat(fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (now - info.st_mtime >= abandoned_after_seconds) ::unlinkat(fd_, entry->d_name, 0);
    }
    ::closedir(listing);
}

// The temporary file of a save, in the target's folder. Where the file system
// allows, it has no name until it is whole (O_TMPFILE), so a save killed on
// the way leaves nothing behind; it then gets a temporary name just before the
// rename. Elsewhere it has a temporary name from the start, removed again
// unless it was renamed into place. Either name is short and of its own (the
// target's name plus a suffix could pass the 255-byte limit).
class TemporaryFile {
public:
    // 0666 less the umask, as for any new file.
    explicit TemporaryFile(const SaveFolder& folder) : folder_(folder) {
        // Naming an unnamed file goes through /proc/self/fd.
        if (::access("/proc/self/fd", X_OK) == 0)
            fd_ = ::openat(folder_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        fd_ = under_a_fresh_name([&](const char* name) {
            return ::openat(folder_.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd_ < 0) folder_.cannot_create(errno);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlinkat(folder_.fd(), name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void keep_mode(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) fail("cannot keep the permissions of");
    }
    void write_all(const std::uint8_t* data, std::size_t size) {
        std::size_t written = 0;
        while (written < size) {
            const std::size_t chunk = std::min<std::size_t>(size - written, std::size_t{1} << 30);
            const ssize_t n = ::write(fd_, data + written, chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot write");
            written += static_cast<std::size_t>(n);
        }
    }
    // Flushed to the disk before the rename, so the name never points at a
    // file whose contents are still only in the page cache.
    void sync_and_rename() {
        if (::fsync(fd_) != 0) fail("cannot flush to the disk");
        if (name_.empty()) {
            const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_);
            if (under_a_fresh_name([&](const char* name) {
                    return ::linkat(AT_FDCWD, unnamed.c_str(), folder_.fd(), name, AT_SYMLINK_FOLLOW);
                }) < 0)
                fail("cannot replace");
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot close");
        if (::renameat(folder_.fd(), name_.c_str(), folder_.fd(), folder_.target_name().c_str()) != 0)
            fail("cannot replace");
        name_.clear();
    }

private:
    // Calls make(name) with fresh temporary names until one is not taken yet
    // and keeps that name; returns what make returned, -1 with errno set when
    // it failed otherwise.
    template <typename Make>
    int under_a_fresh_name(Make make) {
        for (int attempt = 0;; ++attempt) {
            name_ = temporary_name();
            const int result = make(name_.c_str());
            if (result >= 0) return result;
            if (errno != EEXIST || attempt == 100) {
                const int error = errno;
                name_.clear();
                errno = error;
                return result;
            }
        }
    }

    // The temporary file's name means nothing to the caller; the file being saved does.
    [[noreturn]] void fail(const char* action) const {
        const int error = errno;
        throw FileError(error, std::string(action) + " " + folder_.target(), folder_.target());
    }

    const SaveFolder& folder_;
    std::string name_;  // empty while the file has no name of its own
    int fd_ = -1;
};

}  // namespace

FileError::FileError(int code, const std::string& what, std::string path, std::string reason)
    : std::system_error(code, std::generic_category(), what), path_(std::move(path)), reason_(std::move(reason)) {
    if (reason_.empty()) reason_ = this->code().message();
}

void replace_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const SaveTarget target = save_target(path);
    const SaveFolder folder(target.path);
    TemporaryFile file(folder);
    if (target.exists) file.keep_mode(target.mode);
    file.write_all(data, size);
    file.sync_and_rename();
    folder.sync();
    folder.remove_abandoned_temporaries();
}

InputFile::InputFile(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) fail("cannot open");
}

InputFile::~InputFile() { ::close(fd_); }

std::uint64_t InputFile::regular_size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("cannot read");
    if (S_ISDIR(info.st_mode)) throw FileError(EISDIR, "cannot load " + path_ + ": it is a folder", path_);
    if (!S_ISREG(info.st_mode))
        throw FileError(EINVAL, "cannot load " + path_ + ": not a regular file", path_, "Not a regular file");
    return static_cast<std::uint64_t>(info.st_size);
}

std::size_t InputFile::read(std::uint8_t* out, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = std::min<std::size_t>(count - done, std::size_t{1} << 30);
        const ssize_t n = ::read(fd_, out + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void InputFile::fail(const char* action) const {
    const int error = errno;
    throw FileError(error, std::string(action) + " " + path_, path_);
}

}  // namespace velora::core
