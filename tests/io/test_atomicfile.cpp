// Files the program writes replace the old file whole or not at all, keep
// its mode, honour the umask and work for every legal name.
#include "io/AtomicFile.h"
#include "cloud/PclPointCloud.h"
#include "file_size_limit.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pcl/io/pcd_io.h>

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::StartsWith;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A file that cannot be opened reads as an empty string, so a target that vanished also fails the
// comparison with "old".
std::string contentOf(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
// regular file of mode 0640 gives 0640. A failed stat gives 0. Links are followed, so the mode is
// that of the file behind one.
mode_t modeOf(const std::string& file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts the direct entries, hidden ones included and "." and ".." left out, so a leftover
// temporary file shows up whatever its name. A directory that does not exist throws.
std::size_t entriesIn(const fs::path& dir)
{
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// One descriptor alone is 1980 floats, 7920 bytes in memory, so one or two points are enough where
// other clouds need hundreds. The points keep their default values.
pcl::PointCloud<pcl::ShapeContext1980>::Ptr shapes(int points)
{
    pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud(new pcl::PointCloud<pcl::ShapeContext1980>);
    cloud->resize(points);
    return cloud;
}

// Clouds of this many points make files of a few kilobytes.
const int kPoints = 200;

// Builds a new cloud on each call, so no test can alter another's points. Only z differs, running
// from 3 to 202.
pcl::PointCloud<pcl::PointXYZRGB>::Ptr points()
{
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
    for (int i = 0; i < kPoints; ++i)
        cloud->push_back(pcl::PointXYZRGB(1.0f, 2.0f, 3.0f + i, 10, 20, 30));
    return cloud;
}

// Every writer of the cloud store, each writing the given file.
struct Writer {
    // Put into each failure message, because one test body loops over the whole table.
    const char* what;
    // Returns 0 on success and -1 on failure, the two results the tests check.
    std::function<int(PclPointCloud&, const std::string&)> write;
};

// The store is a parameter because this table is built once while each test has its own fixture.
// The slot writers use slot 0, which SetUp must have filled with points and normals; the others
// bring their own cloud.
const Writer kWriters[] = {
    {"slot PCD", [](PclPointCloud& s, const std::string& f) { return s.writeCloudToFile(f, 0); }},
    {"caller's PCD", [](PclPointCloud& s, const std::string& f) { return s.writeCloudToFile(f, points()); }},
    {"normals PCD", [](PclPointCloud& s, const std::string& f) { return s.writeCloudNormalToFile(f, 0); }},
    {"shape contexts", [](PclPointCloud& s, const std::string& f) { return s.writeCloudToFile(f, shapes(2)); }},
    {"shape-context text", [](PclPointCloud& s, const std::string& f) { return s.writeCloudToFileTxt(f, shapes(1)); }},
};

class Writers : public testing::Test {
protected:
    // Fills slot 0 with both kinds of data. The normals reach the store through a PCD file, since
    // they are loaded with readCloudNormalFromFile.
    void SetUp() override
    {
        store.setCloud(points(), 0);
        pcl::PointCloud<pcl::Normal> normals;
        for (int i = 0; i < kPoints; ++i)
            normals.push_back(pcl::Normal(0, 0, 1));
        const std::string file = dir.file("n.pcd");
        pcl::io::savePCDFileBinary(file, normals);
        store.readCloudNormalFromFile(file, 0);
        // The directory must be empty when a test starts, because the tests count its entries to
        // find leftovers.
        fs::remove(file);
    }

    TempDir dir;
    PclPointCloud store;
};

TEST_F(Writers, NewFilesHonourTheUmaskAndRewrittenFilesKeepTheirMode)
{
    for (const Writer& w : kWriters) {
        const std::string fresh = dir.file("fresh");
        // With this umask a file created with 0666 ends up as 0666 & ~027 = 0640. A temporary
        // file's private 0600 carried over to the target would show as a difference.
        const mode_t old = umask(027);
        CaptureStdout();
        const int result = w.write(store, fresh);
        GetCapturedStdout();
        // The umask belongs to the whole process, so it is put back before the ASSERT below can
        // leave the test.
        umask(old);
        ASSERT_EQ(result, 0) << w.what;
        EXPECT_EQ(modeOf(fresh), 0640u) << w.what;

        const std::string kept = dir.file("private");
        std::ofstream(kept) << "old";
        // Set by chmod so that the old mode does not depend on the umask of the test run. A
        // replacement created as a new file would lose 0600 unless the writer carries the mode
        // over.
        ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
        CaptureStdout();
        EXPECT_EQ(w.write(store, kept), 0) << w.what;
        GetCapturedStdout();
        EXPECT_EQ(modeOf(kept), 0600u) << w.what;
        EXPECT_NE(contentOf(kept), "old") << w.what;

        fs::remove(fresh);
        fs::remove(kept);
        // Both targets are gone by now, so whatever is still counted came from the writer.
        EXPECT_EQ(entriesIn(dir.path()), 0u) << w.what << ": a temporary file was left";
    }
}

TEST_F(Writers, NamesOfEveryLegalLengthAreWritten)
{
    for (const Writer& w : kWriters) {
        // 255 bytes is the usual limit for one file name. The lengths just below it matter because
        // a temporary name made by adding a suffix to the target's would pass the limit: 250 plus
        // 6 is already 256.
        for (std::size_t length : {1u, 200u, 249u, 250u, 254u, 255u}) {
            const std::string name = dir.file(std::string(length, 'c'));
            CaptureStdout();
            EXPECT_EQ(w.write(store, name), 0) << w.what << ", " << length;
            GetCapturedStdout();
            EXPECT_TRUE(fs::is_regular_file(name)) << w.what << ", " << length;
            fs::remove(name);
        }
        EXPECT_EQ(entriesIn(dir.path()), 0u) << w.what;
    }
}

TEST_F(Writers, ASymbolicLinkKeepsPointingAtTheRewrittenFile)
{
    const std::string real = dir.file("real.pcd");
    const std::string link = dir.file("link.pcd");
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    CaptureStdout();
    EXPECT_EQ(store.writeCloudToFile(link, 0), 0);
    GetCapturedStdout();
    // Renaming a new file over the link's own name would turn the link into a regular file and
    // leave the real file with "old". Both checks together show that the write went to the link's
    // target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(contentOf(real), "old");
}

// The failed write names the file and then the system's reason, and no
// other reason (the cloud library's writer would add a stale one on the
// error stream).
TEST_F(Writers, AWriteThatRunsOutOfSpaceKeepsTheOldFileAndSaysWhy)
{
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.what);
        const std::string file = dir.file("written");
        std::ofstream(file) << "old";
        int result = 0;
        CaptureStdout();
        CaptureStderr();
        {
            // Room for the lines on the captured output, not for the file.
            const FileSizeLimit limit(1024);
            // The limit lives only inside these braces, so it is over before the captured output
            // is read and the next writer's old file is made. If it could not be set, the write
            // would succeed and the checks below would mean nothing.
            EXPECT_TRUE(limit.set());
            result = w.write(store, file);
        }
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        EXPECT_THAT(out, StartsWith("Error Writing File: " + file + "\nIOException: "));
        // EFBIG is what the system reports for a write past the file size limit. The message has
        // to name the target, not a temporary file.
        EXPECT_THAT(out, EndsWith(file + ": " + std::strerror(EFBIG) + "\n"));
        // Exactly two lines: the one naming the file and the one with the reason.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
        EXPECT_EQ(err, "");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(contentOf(file), "old");
        // The one entry is the old file, so the partial output was removed.
        EXPECT_EQ(entriesIn(dir.path()), 1u);
        fs::remove(file);
    }
}

// A writer's failure is explained by the call that failed, not by an error
// left over from before the write.
TEST(AtomicFile, AWriterFailingWithoutAReasonIsNotGivenAStaleOne)
{
    TempDir dir;
    std::string why;
    // Plants a stale error that must not turn up in the explanation.
    errno = ENOENT;
    EXPECT_FALSE(writeFileAtomically(dir.file("target"), [](const std::string&) { return false; }, &why));
    // A writer that fails without setting errno is reported as a general I/O error, EIO, with the
    // target's name in front.
    EXPECT_EQ(why, dir.file("target") + ": " + std::strerror(EIO));
    EXPECT_FALSE(writeFileAtomically(
        dir.file("target"),
        [](const std::string&) {
            errno = ENOSPC;
            return false;
        },
        &why));
    // An errno set by the writer itself is passed on unchanged.
    EXPECT_EQ(why, dir.file("target") + ": " + std::strerror(ENOSPC));
}

TEST(AtomicFile, AFailedOrThrowingWriteLeavesTheTargetAndNoTemporaryFile)
{
    TempDir dir;
    const std::string file = dir.file("target");
    std::ofstream(file) << "old";
    std::string why;

    // Builds a writer that first leaves partial content at the path it is given. With false it
    // then returns failure, with true it throws, so both ways out have something to clean up.
    auto partialThen = [](bool result) {
        return [result](const std::string& path) {
            std::ofstream(path) << "partial";
            if (!result) return false;
            throw std::runtime_error("interrupted");
        };
    };
    EXPECT_FALSE(writeFileAtomically(file, partialThen(false), &why));
    EXPECT_FALSE(why.empty());
    // The exception must reach the caller, and the temporary file must be removed on the way.
    EXPECT_THROW(writeFileAtomically(file, partialThen(true), &why), std::runtime_error);
    EXPECT_EQ(contentOf(file), "old");
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    EXPECT_FALSE(writeFileAtomically(dir.file("no/such/dir/file"), std::string("new"), &why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    // A directory as the target is refused and stays a directory.
    EXPECT_FALSE(writeFileAtomically(dir.str(), std::string("new"), &why));
    EXPECT_TRUE(fs::is_directory(dir.path()));

    // The same target can still be written after the failures, and its single entry is the new
    // file.
    EXPECT_TRUE(writeFileAtomically(file, std::string("new"), &why)) << why;
    EXPECT_EQ(contentOf(file), "new");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFile, AWriteKilledHalfWayLeavesNothingBehind)
{
    TempDir dir;
    const std::string file = dir.file("target");
    std::ofstream(file) << "old";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writeFileAtomically(
            file,
            [](const std::string& path) {
                // The stream is a temporary object, closed at the end of this statement, so the
                // whole megabyte is written out before the kill.
                std::ofstream(path) << std::string(1 << 20, 'x');
                raise(SIGKILL);
                return true;
            },
            nullptr);
        // Reached only if the kill did not happen. _exit keeps the child from running the
        // destructors and exit handlers it shares with the parent, such as the removal of the
        // directory.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Shows that the child died inside the writer and did not finish the replacement.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(contentOf(file), "old");
    // No code of the child runs after SIGKILL, so nothing could tidy up. The count is 1 only if
    // the half-written data had no name in this directory at that moment.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

}  // namespace
