/*
 * Links the drives of a downloaded dataset into a tree sorted by category, without copying or
 * moving them. The run collects day folders, calibration files and drives, turns them into a list
 * of wanted directories and links, and checks that whole list before it makes the first entry. A
 * drive's category comes from categoryOf, which readCategories fills, or else from the member
 * category, so a categories file must be read before the run. Two further functions recognise a
 * download by its folders and word the command that imports it.
 */
#include "io/DatasetImport.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "util/NumberText.h"
#include "io/PcdFile.h"
#include "util/Say.h"

namespace fs = std::filesystem;

namespace {

// The day's calibration files of a download, the first one required.
const char* const kCalibrationFiles[] = {"calib_cam_to_cam.txt", "calib_velo_to_cam.txt", "calib_imu_to_velo.txt"};

// A categories file is a short list; anything this large is not one.
constexpr std::size_t kMostCategoriesBytes = 1 << 20;

bool isDigits(const std::string& text, size_t from, size_t count)
{
    // The length is tested first, so the iterators stay inside a text that is too short.
    return text.size() >= from + count &&
           std::all_of(text.begin() + from, text.begin() + from + count, [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY_MM_DD", the name of a day folder.
bool isDayName(const std::string& name)
{
    return name.size() == 10 && isDigits(name, 0, 4) && name[4] == '_' && isDigits(name, 5, 2) && name[7] == '_' &&
           isDigits(name, 8, 2);
}

// What a directory entry is; a link counts as what it leads to.
enum class Kind { Missing, BrokenLink, Directory, File };

// The entry itself is looked at before what it leads to, which tells a dangling link from a name
// that is not there. An entry whose own status cannot be read counts as Missing, and File stands
// for whatever is no directory, pipes and devices included.
Kind kindOf(const fs::path& path)
{
    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    if (own.type() == fs::file_type::not_found || own.type() == fs::file_type::none) return Kind::Missing;
    const fs::file_status target = fs::status(path, error);
    // A link that cannot be followed, such as one leading back to itself, counts as broken too.
    if (error || target.type() == fs::file_type::not_found) return Kind::BrokenLink;
    return target.type() == fs::file_type::directory ? Kind::Directory : Kind::File;
}

// Names in `dir`, sorted; false with the reason when it cannot be read.
bool sortedNames(const fs::path& dir, std::vector<std::string>* names, std::string* why)
{
    std::error_code error;
    // A failed increment also ends the loop, so the error is looked at after it and covers both
    // opening and reading. Names read before a failure stay in the list.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names->push_back(it->path().filename().string());
    if (error) {
        *why = error.message();
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

// Whether `day` (a folder named `dayName`) holds a drive of that day.
bool holdsDrives(const fs::path& day, const std::string& dayName)
{
    std::vector<std::string> names;
    std::string why;
    if (!sortedNames(day, &names, &why)) return false;
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        // Here the "_sync" ending is required, though treeName also takes names without it. For a
        // name that is no drive treeName gives an empty string, which never matches the day.
        return name.size() > 5 && name.compare(name.size() - 5, 5, "_sync") == 0 &&
               DatasetImport::treeName(name).compare(0, dayName.size(), dayName) == 0 &&
               kindOf(day / name) == Kind::Directory;
    });
}

// Whether `inner` is `outer` or lies below it (both absolute, without links
// or dots).
bool within(const fs::path& inner, const fs::path& outer)
{
    // Compares whole path components, not characters: /data/ab is not within /data/a, while a path
    // is within itself.
    auto part = inner.begin();
    for (const fs::path& outerPart : outer) {
        if (part == inner.end() || *part != outerPart) return false;
        ++part;
    }
    return true;
}

// A text as one word of a shell command line.
std::string shellWord(const std::string& text)
{
    // An empty text is not plain: it has to become '' or the word would vanish from the command
    // line.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string("/._-+=:,@%").find(c) != std::string::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string trimmed(const std::string& text)
{
    // The carriage return is among the blanks, so lines that end in CR LF read like those that end
    // in LF.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One drive of the download and where it goes.
struct Drive {
    std::string category;
    std::string name;  // in the tree: DAY_drive_NNNN
    fs::path folder;   // in the download, absolute
    fs::path day;      // its day folder, absolute
    std::vector<std::string> calibration;  // the day's calibration files present
};

// An entry of the tree the import wants: a directory, or a link to `target`.
struct Entry {
    fs::path path;
    fs::path target;  // empty for a directory
    bool make = false;  // missing: the import makes it
};

// Decides what to do with an entry already there (in place, or missing and
// to be made); false with the reason when it is something else.
bool checkEntry(Entry* entry, std::string* why)
{
    std::error_code error;
    const fs::file_status own = fs::symlink_status(entry->path, error);
    // Tested before the error, since the library may set an error for a missing path as well, and
    // missing is the normal case here.
    if (own.type() == fs::file_type::not_found) {
        entry->make = true;
        return true;
    }
    if (error) {
        *why = "cannot be checked: " + error.message();
        return false;
    }
    // A link to a directory passes too, because is_directory follows links.
    if (entry->target.empty()) {
        if (fs::is_directory(entry->path, error)) return true;
        *why = "exists and is not a directory";
        return false;
    }
    // Compares what both paths lead to, not the text of the link, so a link that spells its target
    // differently still counts as in place. A dangling link is refused.
    if (fs::equivalent(entry->path, entry->target, error)) return true;
    *why = "exists and is not a link to " + entry->target.string();
    return false;
}

// Makes the entries marked to be made, in order; on a failure removes what
// it made and says why.
bool makeEntries(const std::vector<Entry>& entries)
{
    // Holds only what this call made, so that undoing it leaves older entries alone.
    std::vector<fs::path> made;
    for (const Entry& entry : entries) {
        if (!entry.make) continue;
        std::error_code error;
        if (entry.target.empty())
            fs::create_directory(entry.path, error);
        else
            fs::create_symlink(entry.target, entry.path, error);
        if (error) {
            explain("Import: cannot make %s: %s\n", entry.path.c_str(), error.message().c_str());
            // Goes backwards so that each directory is empty when its turn comes; removing a link
            // leaves its target untouched.
            for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, error);
            return false;
        }
        made.push_back(entry.path);
    }
    return true;
}

std::string plural(int count, const char* one, const char* many)
{
    return formatted("%d %s", count, count == 1 ? one : many);
}

}  // namespace

const std::vector<std::string>& DatasetImport::categories()
{
    static const std::vector<std::string> names = {"campus", "city", "person", "residential", "road"};
    return names;
}

bool DatasetImport::isCategory(const std::string& name)
{
    const std::vector<std::string>& names = categories();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string DatasetImport::treeName(const std::string& name)
{
    // With or without "_sync" the result is the same: DAY_drive_0005_sync and DAY_drive_0005 both
    // give DAY_drive_0005.
    const std::string base = name.size() > 5 && name.compare(name.size() - 5, 5, "_sync") == 0
                                 ? name.substr(0, name.size() - 5)
                                 : name;
    // The length is 10 for the day, 7 for "_drive_" and 4 for the digits, 21 in all; the digits
    // therefore start at 17.
    const bool drive = base.size() == 21 && isDayName(base.substr(0, 10)) && base.compare(10, 7, "_drive_") == 0 &&
                       isDigits(base, 17, 4);
    return drive ? base : std::string();
}

bool DatasetImport::readCategories(const std::string& file, std::string* problem)
{
    std::string content, why;
    if (!pcdfile::readRegularFile(file, kMostCategoriesBytes, &content, &why)) {
        *problem = "cannot read the categories file " + file + ": " + why;
        return false;
    }
    // Filled apart from categoryOf, which is replaced only once the whole file has proved good;
    // after a failure the earlier categories still stand.
    std::map<std::string, std::string> read;
    std::map<std::string, int> lineOf;
    std::istringstream lines(content);
    bool first = true;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before blank and comment lines are passed over, so messages give the line's real
        // place in the file.
        ++number;
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields = csvFields(line);
        for (std::string& field : fields) field = trimmed(field);
        // The header is accepted only as the first line with content. Further down, its "drive" is
        // refused as no drive name.
        const bool header = first && fields == std::vector<std::string>{"drive", "category"};
        first = false;
        if (header) continue;
        const std::string where = formatted("%s line %d: ", file.c_str(), number);
        if (fields.size() != 2) {
            *problem = where + "wants drive,category, not '" + line + "'";
            return false;
        }
        const std::string drive = treeName(fields[0]);
        if (drive.empty()) {
            *problem = where + "'" + fields[0] + "' is not a drive (DAY_drive_NNNN_sync or DAY_drive_NNNN)";
            return false;
        }
        if (!isCategory(fields[1])) {
            *problem = where + "'" + fields[1] + "' is no category (campus, city, person, residential or road)";
            return false;
        }
        // Both spellings of a drive share one key here. Repeating a drive with the same category
        // is allowed; a different category is refused, because neither line could be preferred.
        if (read.count(drive) && read[drive] != fields[1]) {
            *problem = where + drive + " is given " + read[drive] + " on line " + std::to_string(lineOf[drive]);
            return false;
        }
        read[drive] = fields[1];
        lineOf[drive] = number;
    }
    if (read.empty()) {
        *problem = "the categories file " + file + " names no drive";
        return false;
    }
    categoryOf = std::move(read);
    return true;
}

// Returns 2 when the places given cannot be used or no day folder is found, 1 when an entry is in
// the way, could not be made or something was skipped, and 0 otherwise. Drives already in place do
// not count as skipped, so a second run over the same download can also return 0.
int DatasetImport::run(const std::string& sourceGiven, const std::string& rootGiven) const
{
    std::error_code error;
    if (kindOf(sourceGiven) != Kind::Directory) {
        explain("Import: the download %s %s; nothing imported\n", sourceGiven.c_str(),
                fs::exists(sourceGiven, error) ? "is not a directory" : "does not exist");
        return 2;
    }
    // The canonical path is absolute, so the links made from it do not depend on the working
    // directory or on where the tree lies.
    const fs::path source = fs::canonical(sourceGiven, error);
    const Kind rootKind = kindOf(rootGiven);
    // The root need not exist yet, which canonical would refuse; this resolves the part that
    // exists and keeps the rest.
    const fs::path rootPlace = fs::weakly_canonical(fs::absolute(rootGiven, error), error);
    // The calls above share one error, which a later success clears, so a failure of the first
    // shows only by its empty path.
    if (error || source.empty() || rootPlace.empty()) {
        explain("Import: cannot find where %s and %s lie: %s; nothing imported\n", sourceGiven.c_str(),
                rootGiven.c_str(), error.message().c_str());
        return 2;
    }
    if (rootKind != Kind::Missing && rootKind != Kind::Directory) {
        explain("Import: the dataset root %s exists and is not a directory; nothing imported\n", rootGiven.c_str());
        return 2;
    }
    // Otherwise the tree would be built in the download itself. This also refuses a root equal to
    // the download.
    if (within(rootPlace, source)) {
        explain("Import: the dataset root %s lies inside the download %s; choose one outside it\n",
                rootGiven.c_str(), sourceGiven.c_str());
        return 2;
    }

    int skipped = 0;
    // Each skipped thing is told and counted; the count turns the final result into 1 but does not
    // stop the import.
    auto skip = [&skipped](const std::string& line) {
        explain("Import: %s\n", line.c_str());
        ++skipped;
    };

    std::vector<std::string> names;
    std::string why;
    if (!sortedNames(source, &names, &why)) {
        explain("Import: cannot read the download %s: %s; nothing imported\n", sourceGiven.c_str(), why.c_str());
        return 2;
    }
    std::vector<std::string> days;
    for (const std::string& name : names) {
        // Plain files beside the day folders are passed over silently; only folders and broken
        // links are reported.
        const Kind kind = kindOf(source / name);
        if (kind == Kind::BrokenLink)
            skip((source / name).string() + " is a broken link; skipped");
        else if (kind == Kind::Directory && isDayName(name))
            days.push_back(name);
        else if (kind == Kind::Directory)
            skip((source / name).string() + " is not a day folder (YYYY_MM_DD); skipped");
    }
    if (days.empty()) {
        explain("Import: %s holds no day folder (YYYY_MM_DD, with the day's DAY_drive_NNNN_sync folders and "
                "calibration files); nothing imported\n",
                sourceGiven.c_str());
        return 2;
    }

    std::vector<Drive> drives;
    std::set<std::string> found;
    for (const std::string& dayName : days) {
        const fs::path day = source / dayName;
        std::vector<std::string> entries;
        if (!sortedNames(day, &entries, &why)) {
            skip("cannot read " + day.string() + ": " + why + "; skipped");
            continue;
        }
        // Filled in the order of kCalibrationFiles, which the test of its front below relies on.
        std::vector<std::string> calibration;
        for (const char* file : kCalibrationFiles) {
            const Kind kind = kindOf(day / file);
            if (kind == Kind::File) calibration.push_back(file);
            else if (kind != Kind::Missing)
                skip((day / file).string() + (kind == Kind::Directory ? " is a directory" : " is a broken link") +
                     "; not linked");
        }
        // If the required file is absent, the front is one of the others or the list is empty, and
        // the day's drives are skipped.
        const bool calibrated = !calibration.empty() && calibration.front() == kCalibrationFiles[0];
        for (const std::string& name : entries) {
            // These names were dealt with above; without this a broken calibration link would be
            // reported twice.
            if (std::find(std::begin(kCalibrationFiles), std::end(kCalibrationFiles), name) !=
                std::end(kCalibrationFiles))
                continue;
            const fs::path folder = day / name;
            const Kind kind = kindOf(folder);
            if (kind == Kind::BrokenLink) {
                skip(folder.string() + " is a broken link; skipped");
                continue;
            }
            if (kind != Kind::Directory) continue;
            const std::string drive = treeName(name);
            // When treeName returns the name unchanged, the "_sync" ending was missing. The last
            // test refuses a drive filed under another day.
            if (drive.empty() || drive == name || drive.compare(0, dayName.size(), dayName) != 0) {
                skip(folder.string() + " is not a drive (" + dayName + "_drive_NNNN_sync); skipped");
                continue;
            }
            // Noted before the remaining checks, so a drive skipped for its calibration or
            // category is not also reported as absent from the download.
            found.insert(drive);
            if (!calibrated) {
                skip(folder.string() + ": its day has no " + kCalibrationFiles[0] + "; skipped");
                continue;
            }
            // The categories file goes before the category given for the whole import.
            const auto own = categoryOf.find(drive);
            const std::string driveCategory = own != categoryOf.end() ? own->second : category;
            if (driveCategory.empty()) {
                skip(folder.string() + " has no category in the categories file; skipped");
                continue;
            }
            drives.push_back({driveCategory, drive, folder, day, calibration});
        }
    }
    for (const auto& [drive, ignored] : categoryOf)
        if (!found.count(drive)) skip(drive + " of the categories file is not in " + sourceGiven);

    // The entries of the tree, each once, directories before what they hold.
    const fs::path root(rootGiven);
    std::vector<Entry> tree;
    std::map<fs::path, size_t> indexOf;
    // Gives the index of an entry, adding it at the first request only. Indices stay valid while
    // the vector grows, which references would not.
    auto want = [&](const fs::path& path, const fs::path& target) {
        if (indexOf.emplace(path, tree.size()).second) tree.push_back({path, target});
        return indexOf[path];
    };
    // With no drive to link, not even the root is made. Only its last folder can be made, so the
    // folder above must exist.
    if (!drives.empty()) want(root, fs::path());
    std::vector<size_t> driveLink;
    std::vector<std::vector<size_t>> calibrationLinks;
    for (const Drive& drive : drives) {
        const fs::path category = root / drive.category;
        // The first 11 characters are the day and its underscore, giving DAY_calib. Drives of one
        // day and category share this directory and its links.
        const fs::path calibDir = category / (drive.name.substr(0, 11) + "calib");
        want(category, fs::path());
        want(calibDir, fs::path());
        calibrationLinks.emplace_back();
        for (const std::string& file : drive.calibration)
            calibrationLinks.back().push_back(want(calibDir / file, drive.day / file));
        driveLink.push_back(want(category / drive.name, drive.folder));
    }
    int refused = 0;
    // Goes through the entire list even after a refusal, so one run names everything in the way.
    for (Entry& entry : tree) {
        if (checkEntry(&entry, &why)) continue;
        explain("Import: %s %s\n", entry.path.c_str(), why.c_str());
        ++refused;
    }
    if (refused > 0) {
        explain("Import: %s in the way; nothing changed under %s\n", plural(refused, "entry", "entries").c_str(),
                rootGiven.c_str());
        return 1;
    }
    if (!makeEntries(tree)) {
        explain("Import: nothing changed under %s\n", rootGiven.c_str());
        return 1;
    }

    int linked = 0;
    // Calibration links shared by several drives are told once, with the first drive that uses
    // them.
    std::set<size_t> calibrationSaid;
    for (size_t i = 0; i < drives.size(); ++i) {
        std::string files;
        for (size_t link : calibrationLinks[i])
            if (tree[link].make && calibrationSaid.insert(link).second)
                files += (files.empty() ? "" : ", ") + tree[link].path.filename().string();
        // The front exists, because a drive is listed only if its day has the required calibration
        // file.
        if (!files.empty())
            say("Import: linked %s/ (%s) -> %s\n", tree[calibrationLinks[i].front()].path.parent_path().c_str(),
                files.c_str(), drives[i].day.c_str());
        const Entry& link = tree[driveLink[i]];
        if (!link.make) continue;
        say("Import: linked %s -> %s\n", link.path.c_str(), link.target.c_str());
        ++linked;
    }
    // Drives whose link was not made now were found in place by checkEntry, hence the difference.
    say("Import: %s linked under %s, %d already in place, %d skipped\n",
        plural(linked, "drive", "drives").c_str(), rootGiven.c_str(), static_cast<int>(drives.size()) - linked,
        skipped);
    return skipped > 0 ? 1 : 0;
}

std::string DatasetImport::downloadOf(const std::string& dirGiven)
{
    // A trailing slash leaves a path without a file name, so it is cut off first: data/ becomes
    // data, and the name tests below can work.
    fs::path dir(dirGiven);
    while (!dir.empty() && !dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    if (dir.empty() || kindOf(dir) != Kind::Directory) return std::string();
    const std::string name = dir.filename().string();
    // Given a day folder, the download is the folder above it, or "." when the path is a bare
    // name. A day folder without drives is searched like any other folder.
    if (isDayName(name) && holdsDrives(dir, name)) return dir.has_parent_path() ? dir.parent_path().string() : ".";
    std::vector<std::string> names;
    std::string why;
    if (!sortedNames(dir, &names, &why)) return std::string();
    for (const std::string& entry : names)
        if (isDayName(entry) && holdsDrives(dir / entry, entry)) return dir.string();
    return std::string();
}

std::string DatasetImport::importCommand(const std::string& source, const std::string& category)
{
    // ROOT stays as a word for the user to replace; the other two values are quoted where the
    // shell would need it.
    return "sorvel-import " + shellWord(source) + " ROOT --category " + shellWord(category);
}
