#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace wendro::test {

// A new, empty folder in the system's temporary folder, made with mkdtemp so that no two tests
// (nor two runs) share one, and removed with everything in it when this goes away.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string &prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        _path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        // A test may leave a folder without write or search permission behind.
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::filesystem::path &path() const { return _path; }

private:
    std::filesystem::path _path;
};

} // namespace wendro::test
