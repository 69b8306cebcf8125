// A temporary directory of a test's own, removed with its content at the end.
#ifndef SORVEL_TESTS_TEMP_DIR_H
#define SORVEL_TESTS_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

// Creates a uniquely named directory on construction and deletes the whole tree on destruction, so
// its paths are usable just while the object lives.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "sorvel_test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path())
    {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string and afterwards holds the real name.
        std::string pattern = (parent / (prefix + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary directory from " + pattern);
        m_path = pattern;
    }
    ~TempDir()
    {
        // The error_code overload reports failure without throwing a filesystem error out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would delete the same directory twice.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    bool ok() const { return !m_path.empty(); }

private:
    std::filesystem::path m_path;
};

#endif
