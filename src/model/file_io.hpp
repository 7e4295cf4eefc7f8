#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace velora::core {

// Writing a file whole or not at all, and reading regular files alone: for
// model files and for the ONNX export's.

// A file operation that failed, with the file or folder at fault: not always
// the path the caller gave, but the folder a save could not create its file in,
// or the file a symbolic link leads to.
class FileError : public std::system_error {
public:
    FileError(int code, const std::string& what, std::string path, std::string reason = {});
    const std::string& path() const noexcept { return path_; }
    // What is wrong with path() in a few words; the code's own text unless a
    // plainer one exists ("No such folder").
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// Writes `size` bytes to a new file in the folder of `path`, flushes it to the
// disk and renames it over `path`, so `path` always names a whole file, old or
// new, whatever fails on the way. A symbolic link is followed and the file it
// leads to replaced; a replaced file keeps its permissions, a new one gets
// 0666 less the umask. Anything that exists but is not a regular file (a
// folder, a device, a pipe) is refused. Throws FileError. The new file has no
// name until it is whole where the file system allows (Linux's O_TMPFILE);
// elsewhere a save killed on the way leaves a ".brevix-<pid>-<n>.tmp" behind,
// which a later save in that folder removes once its process is gone and it
// has not changed for an hour.
void replace_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// A file opened for reading, refused unless it is a regular file: a device or
// a pipe could be endless. Throws FileError.
class InputFile {
public:
    // Non-blocking, so that opening a pipe waits for no writer; reads are made
    // only once the file is known to be regular.
    explicit InputFile(std::string path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The size of a regular file. A device or a pipe is refused: /dev/zero
    // and its kind never end, so reading to the end would exhaust memory.
    std::uint64_t regular_size() const;
    // Up to `count` bytes; fewer only where the file ends (it may have shrunk).
    std::size_t read(std::uint8_t* out, std::size_t count) const;

private:
    [[noreturn]] void fail(const char* action) const;

    std::string path_;
    int fd_;
};

}  // namespace velora::core
