// A download of the dataset laid out as the dataset tree by links: a
// generated download imported and then walked by the batch and the
// evaluation; what the import skips or refuses, each named, with nothing
// changed where it refuses; a second run; the categories file; the command's
// arguments; and the walk of linked trees (a linked camera directory, a link
// loop).
#include "pipeline/AccuracyRun.h"
#include "pipeline/BatchCommand.h"
#include "pipeline/BatchRun.h"
#include "io/DatasetImport.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_result.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The day of the hand-made download. It is both the name of the day folder and the prefix of its
// drives and calibration folder.
const char* const kDay = "2011_09_26";

// Follows links, so reading through an imported link gives the content of the download's file. A
// file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The parent directory must exist, since a stream that fails to open
// reports nothing here.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives the name as the tree uses it: driveName(2) is "2011_09_26_drive_0002". The folder in the
// download has "_sync" after it, which callers add themselves.
std::string driveName(int number)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s_drive_%04d", kDay, number);
    return name;
}

// Every entry below `dir` with what it is: a link's target, "dir" or the
// file's content.
std::map<std::string, std::string> treeOf(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    // A missing directory compares like an empty one, so a root that does not exist yet can be
    // compared before and after a refused import.
    if (!fs::exists(dir)) return entries;
    // By default this iterator does not enter linked directories. A linked drive is therefore one
    // entry and the download behind it is not listed.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(dir).string();
        // Has to come before the directory test, because is_directory follows the link and would
        // report a linked drive as "dir".
        if (it->is_symlink())
            entries[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[name] = "dir";
        else
            entries[name] = readFile(it->path());
    }
    return entries;
}

// The import run in this process, with what it printed.
CommandResult runImport(const DatasetImport& import, const std::string& source, const std::string& root)
{
    CommandResult result;
    // Text still buffered from earlier would otherwise be flushed into the capture and be taken
    // for the import's output.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.status = import.run(source, root);
    // Output still in the buffer must reach the capture before it is read and ended.
    std::fflush(stdout);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

// An import that puts all drives into one category, as opposed to one that has read a categories
// file.
DatasetImport intoCategory(const std::string& category)
{
    DatasetImport import;
    import.category = category;
    return import;
}

// A download made by hand (no frames): drives 0001 and 0002 of one day with
// the day's calibration files, which hold their own names.
class HandMadeDownload : public testing::Test {
public:
    // Also called by hand between the cases of one test, after the download and the root were
    // deleted, so it must be able to rebuild everything from nothing. It does not create the root;
    // that is left to the import.
    void SetUp() override
    {
        for (int number : {1, 2}) fs::create_directories(day() / (driveName(number) + "_sync") / "image_00" / "data");
        for (const char* file : {"calib_cam_to_cam.txt", "calib_velo_to_cam.txt", "calib_imu_to_velo.txt"})
            writeText(day() / file, file);
    }

    // The paths below are derived from the temporary directory: the download with its one day
    // folder, and the tree beside it. They have to stay side by side, because a root inside the
    // download is refused.
    fs::path source() const { return dir.path() / "download"; }
    fs::path day() const { return source() / kDay; }
    fs::path root() const { return dir.path() / "tree"; }
    fs::path road() const { return root() / "road"; }
    // Runs with all drives going to one category. Calling it twice in a test is a second run over
    // the same root.
    CommandResult import(const std::string& category = "road") const
    {
        return runImport(intoCategory(category), source().string(), root().string());
    }

    // Public, like the paths above, because the case lambdas reach the fixture through a
    // reference.
    TempDir dir{"sorvel_import"};
};

TEST_F(HandMadeDownload, LinksEveryDriveAndTheDaysCalibrationWithAbsoluteTargets)
{
    const CommandResult r = import();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const fs::path calib = road() / (std::string(kDay) + "_calib");
    // The complete tree: a comparison of whole maps also fails on an extra entry. The category and
    // the calibration folder are real directories, while drives and calibration files are links
    // with absolute targets.
    const std::map<std::string, std::string> expected = {
        {"road", "dir"},
        {"road/2011_09_26_calib", "dir"},
        {"road/2011_09_26_calib/calib_cam_to_cam.txt", "-> " + (day() / "calib_cam_to_cam.txt").string()},
        {"road/2011_09_26_calib/calib_velo_to_cam.txt", "-> " + (day() / "calib_velo_to_cam.txt").string()},
        {"road/2011_09_26_calib/calib_imu_to_velo.txt", "-> " + (day() / "calib_imu_to_velo.txt").string()},
        {"road/2011_09_26_drive_0001", "-> " + (day() / "2011_09_26_drive_0001_sync").string()},
        {"road/2011_09_26_drive_0002", "-> " + (day() / "2011_09_26_drive_0002_sync").string()},
    };
    EXPECT_EQ(treeOf(root()), expected);
    // Each calibration file holds its own name, so reading through the link shows that it leads to
    // the right one of the three.
    EXPECT_EQ(readFile(calib / "calib_cam_to_cam.txt"), "calib_cam_to_cam.txt");
    // Fixes the order of the report as well: the calibration first, then the drives by number,
    // then the totals.
    EXPECT_EQ(r.out, "Import: linked " + calib.string() +
                         "/ (calib_cam_to_cam.txt, calib_velo_to_cam.txt, calib_imu_to_velo.txt) -> " +
                         day().string() + "\n" +
                         "Import: linked " + (road() / driveName(1)).string() + " -> " +
                         (day() / (driveName(1) + "_sync")).string() + "\n" +
                         "Import: linked " + (road() / driveName(2)).string() + " -> " +
                         (day() / (driveName(2) + "_sync")).string() + "\n" +
                         "Import: 2 drives linked under " + root().string() + ", 0 already in place, 0 skipped\n");
}

TEST_F(HandMadeDownload, ASecondRunChangesNothingAndALinkOfOneselfToTheSameFolderIsKept)
{
    ASSERT_EQ(import().status, 0);
    // A link made by hand, relative, to the same folder: in place too.
    fs::remove(road() / driveName(2));
    // The target is relative to the directory holding the link, as the system resolves it. Its
    // text differs from what the import writes but leads to the same folder, so the import must
    // compare where links lead, not how they are spelled.
    fs::create_symlink(fs::relative(day() / (driveName(2) + "_sync"), road()), road() / driveName(2));
    const auto before = treeOf(root());
    const CommandResult again = import();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Import: 0 drives linked under " + root().string() + ", 2 already in place, 0 skipped\n");
    // The comparison includes the link texts, so replacing the relative link by an absolute one
    // would show.
    EXPECT_EQ(treeOf(root()), before);

    // A drive added to the download since: only it is linked.
    fs::create_directories(day() / (driveName(3) + "_sync"));
    const CommandResult third = import();
    EXPECT_EQ(third.status, 0) << third.err;
    // One drive is counted in the singular, and the two from before stay in place.
    EXPECT_THAT(third.out, HasSubstr("Import: 1 drive linked under " + root().string() + ", 2 already in place"));
    EXPECT_TRUE(fs::is_symlink(road() / driveName(3)));
}

// What the import skips (the rest is linked) or refuses (nothing changes):
// each named in one line, with the exit status.
TEST_F(HandMadeDownload, SkipsAndRefusalsNameTheirEntryAndRefusalsChangeNothing)
{
    // One change to the fresh download and what the import must make of it. Status 1 stands for an
    // import with skipped or blocked entries, 2 for a source with no day folder to import.
    struct Case {
        const char* what;
        // Applied after the download was rebuilt, to the running fixture.
        std::function<void(HandMadeDownload&)> make;
        int status;
        // A function and not a string, because the messages hold paths that are asked from the
        // fixture.
        std::function<std::string(HandMadeDownload&)> says;
        int linked;  // drives linked; -1: nothing at all changed under the root
    };
    // A second day with one drive, 0007, and no calibration files. The first day's two drives must
    // still be linked.
    const std::string other = "2011_09_28";
    const std::vector<Case> cases = {
        {"a day without calibration",
         [&](HandMadeDownload& t) { fs::create_directories(t.source() / other / (other + "_drive_0007_sync")); }, 1,
         [&](HandMadeDownload& t) {
             return "Import: " + (t.source() / other / (other + "_drive_0007_sync")).string() +
                    ": its day has no calib_cam_to_cam.txt; skipped";
         },
         2},
        {"only the laser's calibration",
         [&](HandMadeDownload& t) { fs::remove(t.day() / "calib_cam_to_cam.txt"); }, 1,
         [&](HandMadeDownload& t) {
             // The camera calibration is required for each drive of the day. Without it both
             // drives are skipped and 0 are linked, though the other two calibration files are
             // there. Only the first drive's message is checked.
             return (t.day() / (driveName(1) + "_sync")).string() + ": its day has no calib_cam_to_cam.txt";
         },
         0},
        {"a folder that is not a drive",
         [](HandMadeDownload& t) { fs::create_directories(t.day() / (driveName(4) + "_extract")); }, 1,
         [](HandMadeDownload& t) {
             // Only folders ending in "_sync" count as drives of a download. Others are skipped by
             // name and the two real drives are linked.
             return "Import: " + (t.day() / (driveName(4) + "_extract")).string() + " is not a drive (" + kDay +
                    "_drive_NNNN_sync); skipped";
         },
         2},
        {"a drive of another day",
         [](HandMadeDownload& t) { fs::create_directories(t.day() / "2011_09_29_drive_0001_sync"); }, 1,
         [](HandMadeDownload& t) { return (t.day() / "2011_09_29_drive_0001_sync").string() + " is not a drive"; },
         2},
        {"a folder beside the days",
         [](HandMadeDownload& t) { fs::create_directories(t.source() / "devkit"); }, 1,
         [](HandMadeDownload& t) {
             // Anything at the top of the download that is not named like a day is reported and
             // does not stop the import.
             return "Import: " + (t.source() / "devkit").string() + " is not a day folder (YYYY_MM_DD); skipped";
         },
         2},
        {"a broken link to a drive",
         [](HandMadeDownload& t) {
             // The name is that of a proper drive but its target does not exist, so the message
             // speaks of a broken link and not of a wrong name.
             fs::create_symlink(t.dir.path() / "gone", t.day() / (driveName(5) + "_sync"));
         },
         1,
         [](HandMadeDownload& t) {
             return "Import: " + (t.day() / (driveName(5) + "_sync")).string() + " is a broken link; skipped";
         },
         2},
        {"no day folder",
         [](HandMadeDownload& t) { fs::rename(t.day(), t.source() / "drives"); }, 2,
         [](HandMadeDownload& t) {
             // Renaming the only day folder leaves a source with nothing to import, which is
             // refused as a whole with status 2.
             return "Import: " + t.source().string() + " holds no day folder (YYYY_MM_DD, with the day's "
                                                       "DAY_drive_NNNN_sync folders and calibration files); "
                                                       "nothing imported";
         },
         -1},
        {"a drive in the way",
         [](HandMadeDownload& t) { fs::create_directories(t.road() / driveName(2)); }, 1,
         [](HandMadeDownload& t) {
             // One entry in the way stops everything: drive 0001 could be linked but must not be.
             // The import therefore has to look at all targets before it makes the first change.
             return "Import: " + (t.road() / driveName(2)).string() + " exists and is not a link to " +
                    (t.day() / (driveName(2) + "_sync")).string() + "\nImport: 1 entry in the way; nothing "
                                                                    "changed under " + t.root().string();
         },
         -1},
        {"a calibration link elsewhere",
         [](HandMadeDownload& t) {
             fs::create_directories(t.road() / "2011_09_26_calib");
             // A link is there under the right name but leads to another calibration file. It must
             // be neither accepted as in place nor overwritten.
             fs::create_symlink(t.day() / "calib_velo_to_cam.txt", t.road() / "2011_09_26_calib" / "calib_cam_to_cam.txt");
         },
         1,
         [](HandMadeDownload& t) {
             return (t.road() / "2011_09_26_calib" / "calib_cam_to_cam.txt").string() + " exists and is not a link to " +
                    (t.day() / "calib_cam_to_cam.txt").string();
         },
         -1},
        {"a file for the category",
         [](HandMadeDownload& t) {
             // The category's own directory is blocked by a plain file, which has to survive.
             fs::create_directories(t.root());
             writeText(t.road(), "x");
         },
         1, [](HandMadeDownload& t) { return "Import: " + t.road().string() + " exists and is not a directory"; },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(source());
        fs::remove_all(root());
        // Each case starts from the plain two-drive download and no root, so the changes of one
        // case cannot reach the next.
        SetUp();
        c.make(*this);
        // Taken after the case's change, since some cases put entries under the root themselves.
        const auto before = treeOf(root());
        const CommandResult r = import();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says(*this)));
        if (c.linked < 0) {
            EXPECT_EQ(treeOf(root()), before) << r.out;
        } else {
            int linked = 0;
            // Looks at numbers up to 5 so that the odd folders 0004 and 0005 would be counted if
            // they were linked by mistake.
            for (int number = 1; number <= 5; ++number) linked += fs::is_symlink(road() / driveName(number));
            EXPECT_EQ(linked, c.linked);
            EXPECT_THAT(r.out, HasSubstr(std::to_string(c.linked) + (c.linked == 1 ? " drive" : " drives") +
                                         " linked under"));
        }
    }
}

TEST_F(HandMadeDownload, ARootInsideTheDownloadOrOneThatIsAFileIsRefused)
{
    writeText(dir.path() / "plain", "x");
    // A way into the download under a path that does not look like it. The root "day_link/tree"
    // lies inside only once the link is resolved, so comparing path texts would miss it.
    fs::create_symlink(day(), dir.path() / "day_link");
    // The root to import into and a part of the message. The download's own folder counts as
    // inside the download too.
    struct Case {
        std::string root;
        std::string says;
    } cases[] = {
        {source().string(), "lies inside the download"},
        {(day() / "tree").string(), "lies inside the download"},
        {(dir.path() / "day_link" / "tree").string(), "lies inside the download"},
        {(dir.path() / "plain").string(), "exists and is not a directory; nothing imported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        // Covers the whole temporary directory, because a wrongly accepted root would put its
        // links into the download or replace the plain file.
        const auto before = treeOf(dir.path());
        const CommandResult r = runImport(intoCategory("road"), source().string(), c.root);
        // A root that cannot be used gives status 2, unlike the 1 for single entries that are
        // skipped or in the way.
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(treeOf(dir.path()), before);
    }
}

TEST_F(HandMadeDownload, CategoriesFileSendsEachDriveToItsCategory)
{
    const fs::path list = dir.path() / "categories.csv";
    // One file with the forms that must be accepted: a header, a comment, a blank line, a name
    // with and without "_sync", a space after the comma and a Windows line end. The last drive is
    // well formed but not in the download.
    writeText(list, "drive,category\n# the city drive\n" + driveName(1) + "_sync, city\r\n\n" + driveName(2) +
                        ",road\n2011_09_26_drive_0009,road\n");
    DatasetImport import;
    std::string problem;
    ASSERT_TRUE(import.readCategories(list.string(), &problem)) << problem;
    const CommandResult r = runImport(import, source().string(), root().string());
    // Both drives are linked, yet the status is 1 because drive 0009 was asked for and not found.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_symlink(root() / "city" / driveName(1)));
    EXPECT_TRUE(fs::is_symlink(root() / "road" / driveName(2)));
    // Drives of one day can go to different categories, and each of these categories gets its own
    // folder with the day's calibration links.
    EXPECT_TRUE(fs::is_symlink(root() / "city" / "2011_09_26_calib" / "calib_cam_to_cam.txt"));
    EXPECT_TRUE(fs::is_symlink(root() / "road" / "2011_09_26_calib" / "calib_cam_to_cam.txt"));
    // The whole error text is compared, so neither the header nor the blank line may cause a
    // complaint.
    EXPECT_EQ(r.err, "Import: 2011_09_26_drive_0009 of the categories file is not in " + source().string() + "\n");

    // A drive the file does not name is skipped.
    writeText(list, driveName(1) + ",campus\n");
    // Reading again replaces the earlier assignments. If they were merged, drive 0002 would still
    // go to "road" and would not be reported below.
    ASSERT_TRUE(import.readCategories(list.string(), &problem)) << problem;
    // Removes the links of the first import, so what is checked below comes from the second one.
    fs::remove_all(root());
    const CommandResult some = runImport(import, source().string(), root().string());
    EXPECT_EQ(some.status, 1);
    EXPECT_THAT(some.err, HasSubstr((day() / (driveName(2) + "_sync")).string() +
                                    " has no category in the categories file; skipped"));
    EXPECT_TRUE(fs::is_symlink(root() / "campus" / driveName(1)));
    // A category that receives no drive is not created.
    EXPECT_FALSE(fs::exists(root() / "road"));
}

TEST(DatasetImportCategories, AFileThatCannotBeReadOrHoldsABadLineIsRefusedWithItsLine)
{
    TempDir dir("sorvel_categories");
    const std::string file = dir.file("list.csv");
    struct Case {
        // An empty string is a file with no lines, which is a different refusal from a file that
        // is not there.
        const char* content;  // null: no file
        // Only the start of the message is compared, so the system's reason after "cannot read" is
        // left open. The last case names the same drive with and without "_sync": both forms stand
        // for one drive, so the second line contradicts the first.
        std::string says;
    } cases[] = {
        {nullptr, "cannot read the categories file " + file + ": "},
        {"", "the categories file " + file + " names no drive"},
        {"# nothing\n\n", "the categories file " + file + " names no drive"},
        {"2011_09_26_drive_0001,road,extra\n", file + " line 1: wants drive,category, not '2011_09_26_drive_0001,road,extra'"},
        {"2011_09_26_drive_0001\n", file + " line 1: wants drive,category"},
        {"\n2011_09_26_drive_1,road\n", file + " line 2: '2011_09_26_drive_1' is not a drive (DAY_drive_NNNN_sync or DAY_drive_NNNN)"},
        {"2011_09_26_drive_0001,highway\n", file + " line 1: 'highway' is no category (campus, city, person, residential or road)"},
        {"2011_09_26_drive_0001,road\n2011_09_26_drive_0001_sync,city\n",
         file + " line 2: 2011_09_26_drive_0001 is given road on line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // The file of the case before would otherwise be read in the case that wants none.
        fs::remove(file);
        if (c.content) writeText(file, c.content);
        DatasetImport import;
        import.categoryOf = {{"kept", "road"}};
        std::string problem;
        EXPECT_FALSE(import.readCategories(file, &problem));
        EXPECT_THAT(problem, ::testing::StartsWith(c.says));
        // The entry put in above must survive. A reader that stored lines as it went would have
        // replaced or added to it before meeting the bad line; the duplicate case, for instance,
        // has a good first line.
        EXPECT_EQ(import.categoryOf.size(), 1u) << "a refused file changes nothing";
    }
}

TEST(DatasetImportNames, DownloadsAreToldFromTreesAndTheirCommandIsQuotedForAShell)
{
    TempDir dir("sorvel_download_of");
    // Three layouts to tell apart: a download with a drive in its day folder, a dataset tree with
    // a category above the drive, and a day folder that holds no drive.
    fs::create_directories(dir.path() / "dl" / kDay / (driveName(1) + "_sync"));
    fs::create_directories(dir.path() / "tree" / "road" / driveName(1));
    fs::create_directories(dir.path() / "days" / kDay / "notes");
    const std::string dl = dir.file("dl");
    const std::pair<std::string, std::string> cases[] = {
        {dl, dl},
        {dl + "/", dl},
        {dl + "/" + kDay, dl},
        {dl + "/" + kDay + "/" + driveName(1) + "_sync", ""},
        {dir.file("tree"), ""},
        {dir.file("days"), ""},
        {dir.file("missing"), ""},
    };
    // The download's folder and its day folder both give the download, without a trailing slash. A
    // single drive, a tree, a day folder without drives and a missing path give an empty string.
    for (const auto& [given, download] : cases) EXPECT_EQ(DatasetImport::downloadOf(given), download) << given;

    // A path of plain characters stays unquoted. ROOT is printed literally, for the user to
    // replace.
    EXPECT_EQ(DatasetImport::importCommand("/data/kitti", "road"), "sorvel-import /data/kitti ROOT --category road");
    // Single quotes keep the shell from splitting at the space and from expanding $HOME. The
    // apostrophe cannot stand inside them, so it is written by closing the quotes, adding an
    // escaped one and opening them again: drive'\''s.
    EXPECT_EQ(DatasetImport::importCommand("/data/my drive's $HOME", "city"),
              "sorvel-import '/data/my drive'\\''s $HOME' ROOT --category city");
    // The name in the tree is the download's name without "_sync". A name that is already short is
    // returned as it is, so applying it twice changes nothing.
    EXPECT_EQ(DatasetImport::treeName("2011_09_26_drive_0001_sync"), "2011_09_26_drive_0001");
    EXPECT_EQ(DatasetImport::treeName("2011_09_26_drive_0001"), "2011_09_26_drive_0001");
    // Each is wrong in one way: another suffix, three digits in place of four, a letter in the
    // date, no drive part, nothing at all. An empty result means "not a drive".
    for (const char* notDrive : {"2011_09_26_drive_0001_extract", "2011_09_26_drive_001_sync", "x011_09_26_drive_0001",
                                 "2011_09_26_calib", ""})
        EXPECT_EQ(DatasetImport::treeName(notDrive), "") << notDrive;
}

#ifdef SORVEL_IMPORT_PROGRAM
// sorvel-import run as a program, its output caught in files of `dir`.
CommandResult importProgram(const TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {SORVEL_IMPORT_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change or go away before execv
    // has used them. They are collected only once the vector is complete, since growing it could
    // move the strings.
    for (std::string& arg : all) argv.push_back(arg.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const std::string out = dir.file("program.out"), err = dir.file("program.err");
    const pid_t child = fork();
    if (child == 0) {
        // Both streams go to files and not to pipes, so the parent can simply wait for the child
        // and read them afterwards, without the child blocking on a full pipe.
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only if the program could not be started. 127 is the shell's status for a
        // command not found, and _exit leaves the parent's buffers and cleanup alone.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A program ended by a signal has no exit status and is given as -1, which matches none of the
    // expected values.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

TEST_F(HandMadeDownload, CommandRefusesBadArgumentsWithOneLineAndImportsWithGoodOnes)
{
    const std::string s = source().string(), r = root().string();
    // Its first line is no valid entry, so an option that reads this file ends in the reader's
    // message.
    writeText(dir.path() / "bad.csv", "x,y\n");
    // The full error text for each argument list. Giving neither category option and giving both
    // lead to the same message, and the reader's own message gets the program name in front and
    // the hint at the end.
    const struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{s, r}, "sorvel-import: give --category NAME or --categories FILE (see --help)\n"},
        {{s, "--category", "road"}, "sorvel-import: give the download SOURCE and the dataset ROOT (see --help)\n"},
        {{s, r, "x", "--category", "road"}, "sorvel-import: one SOURCE and one ROOT only, not also 'x' (see --help)\n"},
        {{s, r, "--category", "road", "--categories", dir.file("bad.csv")},
         "sorvel-import: give --category NAME or --categories FILE (see --help)\n"},
        {{s, r, "--category", "street"},
         "sorvel-import: 'street' is no category (campus, city, person, residential or road) (see --help)\n"},
        {{s, r, "--category"}, "sorvel-import: option --category needs a value (see --help)\n"},
        {{s, r, "--force", "--category", "road"}, "sorvel-import: unknown option --force (see --help)\n"},
        {{s, r, "--categories", dir.file("bad.csv")},
         "sorvel-import: " + dir.file("bad.csv") + " line 1: 'x' is not a drive (DAY_drive_NNNN_sync or "
                                                   "DAY_drive_NNNN) (see --help)\n"},
    };
    for (const Case& c : cases) {
        const CommandResult result = importProgram(dir, c.args);
        EXPECT_EQ(result.status, 2) << c.says;
        EXPECT_EQ(result.err, c.says);
        // Arguments are checked before anything is created. It also leaves the root absent for the
        // good run below, which expects 2 newly linked drives.
        EXPECT_FALSE(fs::exists(root()));
    }
    const CommandResult help = importProgram(dir, {"--help"});
    // Asking for help is no error: the usage goes to standard output with status 0.
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: sorvel-import SOURCE ROOT --category NAME\n"));

    const CommandResult good = importProgram(dir, {s, r, "--category", "person"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_THAT(good.out, HasSubstr("Import: 2 drives linked under " + r));
    EXPECT_TRUE(fs::is_symlink(root() / "person" / driveName(2)));
}
#endif

// The batch and the evaluation over an imported generated download: the
// frames are found through the links, the calibration through the day's
// linked files, and what the batch stores lands in the download's folder.
TEST(DatasetImportRun, AGeneratedDownloadImportedRunsInTheBatchAndTheEvaluation)
{
    TempDir dir("sorvel_import_run");
    sample::DatasetOptions options;
    options.root = dir.file("download");
    // One small frame in each of two recordings keeps the batch short and makes the counts below
    // easy to follow.
    options.frames = 1;
    options.width = 240;
    options.height = 120;
    options.categories = {{"road", 1}, {"city", 1}};
    // Writes day folders with "_sync" recordings, as a download has them, in place of the tree the
    // batch expects.
    options.downloadLayout = true;
    std::string error;
    ASSERT_EQ(sample::writeDataset(options, &error), 0) << error;
    const std::vector<sample::RecordingName> names = sample::recordingNames(options);
    // Makes sure that the generator really wrote the download layout before the import is tried on
    // it. The first ten characters of a recording's name are its day, YYYY_MM_DD, and give the day
    // folder.
    for (const sample::RecordingName& name : names) {
        EXPECT_EQ(sample::recordingPath(options, name),
                  options.root + "/" + name.name.substr(0, 10) + "/" + name.name + "_sync");
        EXPECT_TRUE(fs::is_regular_file(sample::calibrationPath(options, name) + "/calib_cam_to_cam.txt"));
        EXPECT_TRUE(fs::is_regular_file(sample::recordingPath(options, name) + "/image_00/data/0000000000.png"));
    }

    const fs::path list = dir.path() / "categories.csv";
    // A download does not say which category a drive belongs to, so the categories file supplies
    // it: the first recording goes to "road" and the second to "city".
    writeText(list, names[0].name + "_sync,road\n" + names[1].name + "_sync,city\n");
    DatasetImport import;
    std::string problem;
    ASSERT_TRUE(import.readCategories(list.string(), &problem)) << problem;
    const fs::path root = dir.path() / "tree";
    const CommandResult imported = runImport(import, options.root, root.string());
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

    BatchRun batch;
    batch.scope = BatchRun::Scope::AllScenes;
    batch.jobs = 1;
    // Keeps text buffered before the batch out of its captured output.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const int stored = batch.run(root.string());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(stored, 0) << out;
    // Two recordings with one frame each, and both frames were stored.
    EXPECT_EQ(batch.closingLine(), "Batch: 2 frames, 2 stored, 0 failed");
    // The recording's path in the download, not in the tree. The batch writes by the tree's path
    // and the link carries the result here.
    const std::string downloaded = sample::recordingPath(options, names[0]);
    EXPECT_TRUE(fs::is_regular_file(downloaded + "/pcdStereo/0000000000.pcd"));
    // The log names results by the path in the tree, even though the files lie in the download.
    EXPECT_THAT(readFile(root / BatchRun::RUN_LOG), HasSubstr((root / "road" / names[0].name).string() + "/pcdStereo/"));

    // The lambda fits the evaluation's entry point to what runCommand calls. The evaluation is
    // limited to the second recording, whose category in the tree comes from the categories file
    // alone.
    const CommandResult eval = runCommand(
        [](int argc, const char* const* argv) { return runSorvelEval(argc, argv); }, "sorvel-eval",
        {root.string(), "--category", "city", "--recording", names[1].name, "--auto-pose"});
    EXPECT_THAT(eval.out, HasSubstr("Accuracy: 1 frames, 1 measured, 0 skipped")) << eval.out << eval.err;
}

// A recording whose camera directory is a link to a directory elsewhere,
// and links that lead back up the tree: the batch finds every frame once
// and the walk ends.
TEST(DatasetImportWalk, LinkedCameraDirectoriesAreWalkedAndLoopsAreNotFollowed)
{
    TempDir dir("sorvel_linked_walk");
    const fs::path road = dir.path() / "road";
    const fs::path recording = road / "2024_05_17_drive_0001";
    const fs::path frames = dir.path() / "elsewhere" / "image_00";
    fs::create_directories(frames / "data");
    fs::create_directories(recording / "image_01" / "data");
    // An image of 240 by 120 pixels of even grey. Its content does not matter, since the frames
    // are only listed and not processed.
    const cv::Mat blank(120, 240, CV_8UC1, cv::Scalar(90));
    for (const char* name : {"0000000000.png", "0000000001.png"}) {
        cv::imwrite((frames / "data" / name).string(), blank);
        cv::imwrite((recording / "image_01" / "data" / name).string(), blank);
    }
    // The run refuses a recording without its calibration before it walks on.
    fs::create_directories(road / "2024_05_17_calib");
    std::ofstream(road / "2024_05_17_calib" / "calib_cam_to_cam.txt") << sample::calibrationText(sample::Rig());
    fs::create_directory_symlink(frames, recording / "image_00");
    // Made through the linked camera directory, so it really lies in the folder elsewhere.
    // Entering it would lead to the recording, from there to image_00 and back here without end.
    fs::create_directory_symlink(recording, recording / "image_00" / "data" / "again");
    // Leads from the recording to the category above it, a second way to run in a circle.
    fs::create_directory_symlink(road, recording / "up");

    // The batch reports a loop by the path it walked, which goes through the recording and not
    // through the folder elsewhere.
    const fs::path again = recording / "image_00" / "data" / "again";
    // The same tree walked from two starting points. Where a loop closes depends on which
    // directories the walk has already passed, so the reported paths differ.
    const struct Case {
        BatchRun::Scope scope;
        fs::path scanRoot;
        std::vector<fs::path> loops;  // said once each
    } cases[] = {
        {BatchRun::Scope::CurrentScene, road, {again, recording / "up"}},
        // From the recording, the link up leads to the category, whose
        // recording is the one being walked.
        {BatchRun::Scope::CurrentSequence, recording, {again, recording / "up" / recording.filename()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanRoot);
        BatchRun batch;
        batch.scope = c.scope;
        std::string problem;
        // The starting point has to be acceptable to the batch first; otherwise an empty list of
        // frames would say nothing about the walk.
        EXPECT_EQ(batch.check(c.scanRoot.string(), &problem), 0) << problem;
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        std::vector<BatchRun::FrameRef> found = batch.frames(c.scanRoot.string());
        const std::string out = testing::internal::GetCapturedStdout();
        // Directories are listed in no fixed order, while the checks below expect frame 0 before
        // frame 1.
        std::sort(found.begin(), found.end(),
                  [](const BatchRun::FrameRef& a, const BatchRun::FrameRef& b) { return a.left < b.left; });
        // Two frames exist, so more would mean that a link led to them a second time. It is an
        // ASSERT because the loop below reads both elements.
        ASSERT_EQ(found.size(), 2u) << out;
        for (int k = 0; k < 2; ++k) {
            // The frame keeps the path through the link, inside the recording. The real path under
            // elsewhere would lose the connection between frame and recording.
            EXPECT_EQ(found[k].left, (recording / "image_00" / "data" / ("000000000" + std::to_string(k) + ".png")).string());
            EXPECT_EQ(found[k].recording, recording.string());
        }
        // Each loop said once, in whatever order the directories list.
        size_t said = 0;
        for (const fs::path& loop : c.loops) {
            const std::string line = "Batch: " + loop.string() + " leads back to a directory above it; not followed\n";
            EXPECT_THAT(out, HasSubstr(line));
            said += line.size();
        }
        // The lengths of the expected lines add up to the whole output, so no line was repeated
        // and nothing else was printed.
        EXPECT_EQ(out.size(), said) << out;
    }
}

}  // namespace
