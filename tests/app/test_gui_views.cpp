// The dialog's views: the cell grid over the camera view ("Grid"), the
// labelling of the frame's elevation map ("Compute" of the CRF group) and
// the frames a batch run stored ("Open stored frame").
#include "test_gui_support.h"

#include <QGraphicsLineItem>
#include <QPushButton>

#include <opencv2/highgui.hpp>

#include <fstream>
#include <memory>
#include <set>

#include "pipeline/BatchRun.h"
#include "gui_recordings.h"

using namespace guitest;

namespace {

// Places in the cloud store, used both for the dialog's store and for the separate one that writes
// the stored files. They are repeated here as plain numbers, so a renumbering in the dialog must
// be followed here.
const int SLOT_FRAME = 0;
const int SLOT_CROP = 1;
const int SLOT_COLOURED = 12;

std::vector<QGraphicsLineItem*> gridLines(SorvelForm& form) {
    std::vector<QGraphicsLineItem*> lines;
    // The scene holds the camera picture too, hence the cast. Each line item counts as grid, so
    // drawing other lines into this scene would upset the counts below.
    for (QGraphicsItem* item : SorvelFormProbe::scene(form).items())
        if (auto* line = dynamic_cast<QGraphicsLineItem*>(item)) lines.push_back(line);
    return lines;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order; sorting lets the tests compare with a written list.
    std::sort(names.begin(), names.end());
    return names;
}

// 290 rows: a map of (290 - 225) / 8 + 1 = 9 rows of cells, enough to label.
class ViewsTest : public RoadRecordingSuite<320, 290> {
protected:
    fs::path recordingDir() const { return s_root->path() / "road" / s_recording; }
};

// ---------------------------------------------------------------- "Grid"

TEST_F(ViewsTest, GridIsTheMapsCellGridOverTheFrameAndToggles) {
    auto form = openForm();
    ui(*form).spinCellWidth->setValue(40);
    ui(*form).spinCellHeight->setValue(20);

    const std::string out = captured([&] { ui(*form).btnGrid->click(); });
    EXPECT_EQ(countLines(out, "calcGrid: cells of 40 x 20 px from row 225 shown over the frame"), 1) << out;
    // 320 x 290: vertical borders at 0, 40, ..., 320 and horizontal ones at
    // 225, 245, 265, 285 (305 lies below the picture).
    const std::vector<QGraphicsLineItem*> lines = gridLines(*form);
    ASSERT_EQ(lines.size(), 9u + 4u);
    // The picture is shown scaled, and the scene's lines are in shown pixels. Dividing by this
    // factor brings them back to frame pixels.
    const double scale = shownImage(*form).width() / 320.0;
    // Sets drop repeats: 4 rows and 9 columns out of exactly 13 lines mean that no border is drawn
    // twice.
    std::set<int> rows, columns;
    for (QGraphicsLineItem* item : lines) {
        const QLineF l = item->line();
        if (l.y1() == l.y2()) {
            // Rounded, since scaling and dividing back need not give a whole number.
            rows.insert(static_cast<int>(std::lround(l.y1() / scale)));
            EXPECT_NEAR(l.x2(), 320 * scale, 1e-6);
        } else {
            columns.insert(static_cast<int>(std::lround(l.x1() / scale)));
            EXPECT_NEAR(l.y1(), 225 * scale, 1e-6);
            // Upright borders run on to the picture's bottom at 290, past the last level one at
            // 285, so the cut-off row of cells is drawn open below.
            EXPECT_NEAR(l.y2(), 290 * scale, 1e-6);
        }
    }
    EXPECT_EQ(rows, std::set<int>({225, 245, 265, 285}));
    EXPECT_EQ(columns, std::set<int>({0, 40, 80, 120, 160, 200, 240, 280, 320}));

    // It follows the cell size and the frame, until pressed again.
    ui(*form).spinCellWidth->setValue(80);
    // 320 / 80 + 1 = 5 upright borders; the 4 level ones stay, as the cell height is unchanged.
    EXPECT_EQ(gridLines(*form).size(), 5u + 4u);
    captured([&] { ui(*form).spinFrame->setValue(1); });
    // Showing another frame replaces the picture, and the grid has to be there again without a
    // press.
    EXPECT_EQ(gridLines(*form).size(), 5u + 4u);
    EXPECT_EQ(countLines(captured([&] { ui(*form).btnGrid->click(); }), "calcGrid: cell grid hidden"), 1);
    EXPECT_TRUE(gridLines(*form).empty());
    // Once hidden, the grid must not return with the next frame.
    captured([&] { ui(*form).spinFrame->setValue(0); });
    EXPECT_TRUE(gridLines(*form).empty());
    // Hiding takes away the lines but leaves the picture.
    EXPECT_FALSE(shownImage(*form).isNull());
}

TEST_F(ViewsTest, GridWithoutAFrameSaysSo) {
    SorvelForm form;
    // The whole output is compared, so the refusal must be the one thing printed.
    EXPECT_EQ(captured([&] { ui(form).btnGrid->click(); }), "calcGrid: show a frame first; no grid drawn\n");
    EXPECT_TRUE(gridLines(form).empty());
}

// ---------------------------------------------------------------- CRF "Compute"

TEST_F(ViewsTest, ComputeLabelsTheFramesMapWithTheGroupsValues) {
    auto form = openComputedForm();
    // The range of 0.4 in steps of 0.01 gives the 40 labels expected in the output and the log.
    ui(*form).spinCRFmin->setValue(-0.2);
    ui(*form).spinCRFmax->setValue(0.2);
    ui(*form).spinCRFres->setValue(0.01);
    ui(*form).spinCRFprior->setValue(7);
    ui(*form).spinCRFlike->setValue(5);
    captured([&] { form->computeDEM(); });
    // Labelling replaces the map the dialog holds, so the computed one is copied beforehand.
    const cv::Mat map = SorvelFormProbe::dem(*form).clone();
    ASSERT_EQ(map.rows, 9);

    const std::string out = captured([&] { ui(*form).btnComputeCRF->click(); });
    const std::string frame = "road_" + s_recording + "_0000000000";
    // The name carries the settings: 7 and 5 padded to three digits, then the 30 iterations.
    // Labelling with other values therefore goes to another file.
    const std::string result = crf.file(frame + "_p007_l005_t30.bin");
    // (The viewer thread may put a line of its own among them.)
    const std::vector<std::string> lines = splitLines(out);
    const int at = findLine(lines, result);
    // The result's path is printed right after the "Labelled" line; at least 1 is needed for the
    // look at line at - 1.
    ASSERT_GE(at, 1) << out;
    const std::string mapName = frame + " (computed, not saved)";
    // rfind() from position 0 tests for a beginning; the time that follows differs from run to
    // run. The 41 columns are 320 / 8 + 1.
    EXPECT_EQ(lines[at - 1].rfind("Labelled " + mapName + " (9 x 41 cells, 40 labels, 30 iterations) = ", 0), 0u)
        << out;
    EXPECT_EQ(countLinesStartingWith(out, "Labelled "), 1) << out;
    // The full listing also shows that no further file was written beside the result and its log.
    EXPECT_EQ(filesIn(crf.str()), std::vector<std::string>({frame + ".log", frame + "_p007_l005_t30.bin"}));
    std::ifstream log(crf.file(frame + ".log"));
    std::string logLine;
    std::getline(log, logLine);
    // Searched for inside the line, because text that varies stands around it, such as the time
    // taken.
    EXPECT_NE(logLine.find(" map " + mapName + " result " + result + " p 7 l 5 slope 2 neighbours 8 range -0.2 0.2 0.01 "
                           "labels 40 iterations 30 time "),
              std::string::npos)
        << logLine;

    // The result is what the dialog now holds (its cells placed at their
    // decided heights on the computed frame), is shown, and is what "Read" finds.
    cv::Mat stored;
    ASSERT_EQ(Stereo::readDemFromBinFile(result, &stored), 0);
    ASSERT_EQ(stored.size(), SorvelFormProbe::dem(*form).size());
    cv::Mat storedHeights, heldHeights;
    // Channel 4 holds the heights. The comparison stops at this channel, because the dialog places
    // the cells anew.
    cv::extractChannel(stored, storedHeights, 4);
    cv::extractChannel(SorvelFormProbe::dem(*form), heldHeights, 4);
    // The largest single difference must be zero: the heights come back from the file exactly.
    EXPECT_EQ(cv::norm(storedHeights, heldHeights, cv::NORM_INF), 0.0);
    EXPECT_TRUE(windowShown(frame + "_p007_l005_t30.bin"));
}

TEST_F(ViewsTest, ComputeWithoutTheFramesMapOrWithUnusableValuesWritesNothing) {
    auto form = openComputedForm();
    struct Case {
        const char* what;
        std::function<void(SorvelForm&)> prepare;
        std::string expected;
    };
    // The cases share one dialog and run in this order, each starting from what the one before
    // left. Moving or dropping one changes the fields and the map that the next finds.
    const Case cases[] = {
        {"no map yet", [](SorvelForm&) {},
         "computeCRF: frame 0 has no elevation map yet: press \"Compute\" or \"Read\" in the DEM group first; "
         "nothing labelled"},
        {"the map of another frame",
         [](SorvelForm& f) {
             // The dialog now holds a map, but that of frame 0; after the step to frame 1 it must
             // not be taken for the current one.
             f.computeDEM();
             ui(f).spinFrame->setValue(1);
         },
         "computeCRF: frame 1 has no elevation map yet: press \"Compute\" or \"Read\" in the DEM group first; "
         "nothing labelled"},
        {"no label count",
         [](SorvelForm& f) {
             // Back to frame 0 with a fresh map, so that the missing-map check passes and the
             // label count is what is refused. The expected text relies on the minimum still being
             // at -0.5.
             ui(f).spinFrame->setValue(0);
             f.computeDEM();
             ui(f).spinCRFmax->setValue(ui(f).spinCRFmin->value());
         },
         "computeCRF: cannot label road_" + s_recording +
             "_0000000000 (computed, not saved): the range -0.5 to -0.5 with resolution 0.01 gives 0 labels; the "
             "8-bit result holds 1 to 166"},
        {"a range upside down",
         [](SorvelForm& f) {
             // Minimum and maximum differ by 0.1 the wrong way round, which gets its own message
             // instead of a label count.
             ui(f).spinCRFmin->setValue(0.6);
             ui(f).spinCRFmax->setValue(0.5);
         },
         "computeCRF: the label range's minimum 0.6 lies above its maximum 0.5; nothing labelled"},
        {"a stored map without a measured cell",
         [this](SorvelForm& f) {
             // The previous case left the range reversed; a usable one is needed to get as far as
             // the check of the cells.
             ui(f).spinCRFmin->setValue(-0.5);
             ui(f).spinCRFmax->setValue(0.5);
             // All zeros stands for a map in which no cell was measured. It is saved under the
             // frame's own name, where readDEM() finds it.
             const cv::Mat empty = cv::Mat::zeros(9, 41, CV_32FC(6));
             ASSERT_EQ(Stereo::saveDemToBinFile(empty, dem.file("road_" + s_recording + "_0000000000.bin")), 0);
             f.readDEM();
         },
         "computeCRF: the elevation map of frame 0 has no measured cell; nothing labelled"},
    };
    for (const Case& c : cases) {
        // What the preparation prints is caught and dropped, so it cannot be counted as the answer
        // of the call under test.
        captured([&] { c.prepare(*form); });
        // (The viewer thread may put a line of its own beside it.)
        const std::string out = captured([&] { form->computeCRF(); });
        EXPECT_EQ(countLines(out, c.expected), 1) << c.what << "\n" << out;
        // Together with the count above, this rules out a second message from the same call.
        EXPECT_EQ(countLinesStartingWith(out, "computeCRF"), 1) << c.what << "\n" << out;
        // Checked after each case, so a file is blamed on the case that wrote it.
        EXPECT_TRUE(filesIn(crf.str()).empty()) << c.what;
    }
}

TEST_F(ViewsTest, LabellingStoppedByItsCallerWritesNothing) {
    auto form = openComputedForm();
    captured([&] { form->computeDEM(); });
    // The job carries all that the labelling needs, and computeCRFLabels() is called without the
    // dialog object. The map is cloned so that the two share no cells.
    SorvelForm::CRFJob job;
    job.map = SorvelFormProbe::dem(*form).clone();
    job.mapFile = "unsaved";
    job.crfDir = crf.str();
    job.category = "road";
    job.recording = s_recording;
    std::vector<int> seen;
    const SorvelForm::CRFOutcome outcome = SorvelForm::computeCRFLabels(job, [&](int done, int total) {
        seen.push_back(done);
        EXPECT_EQ(total, 30);
        // The return value says whether to go on. It is true after steps 1 and 2 and false after
        // step 3, so the callback must be called three times and no more.
        return done < 3;
    });
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.why, "labelling of unsaved stopped; nothing written");
    EXPECT_EQ(seen, std::vector<int>({1, 2, 3}));
    // Neither a result nor a log line may remain from a stopped run.
    EXPECT_TRUE(filesIn(crf.str()).empty());
}

// ---------------------------------------------------------------- "Open stored frame"

class StoredFrameTest : public ViewsTest {
protected:
    // Stores frame 1 as a batch run does: the cloud, the crop, and the
    // crop's normals and curvatures beside it; compressed as with --compact.
    BatchRun::StoredFrame storeFrame(bool compact = false) {
        // The paths come from the batch run's own naming, so the tests follow if that changes.
        const BatchRun::StoredFrame files = BatchRun::storedFrame(recordingDir().string(), 1);
        fs::create_directories(recordingDir() / "pcdStereo");
        // A store of its own, apart from the dialog's: whatever the dialog shows later can have
        // come only through the files.
        PclPointCloud store;
        // Set before the first write, since it governs how the files below are written.
        store.setCompressedFiles(compact);
        Cloud::Ptr cloud(new Cloud(markerCloud(30, 2.0f, 90)));
        Cloud::Ptr crop(new Cloud);
        // 64 points 5 cm apart. The height 0.02 i² bends the sheet along x but not along y, so
        // there is a curvature to colour.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                pcl::PointXYZRGB p;
                p.x = 5.0f + 0.05f * i;
                p.y = 0.05f * j;
                p.z = 0.02f * i * i;
                // One grey for all points, so a different colour later must come from the
                // curvatures.
                p.r = p.g = p.b = 120;
                crop->push_back(p);
            }
        captured([&] {
            store.setCloud(cloud, SLOT_FRAME);
            store.writeCloudToFile(files.cloud, SLOT_FRAME);
            store.setCloud(crop, SLOT_CROP);
            store.writeCloudToFile(files.crop, SLOT_CROP);
            // Works on the crop's file, so that file has to be written first.
            store.principalCurvatures(files.crop, "", (m_logs.path() / "curv.log").string(), 0.1, 0.1);
        });
        // Kept for comparison with what the dialog reads back; each call overwrites the clouds of
        // the one before.
        m_cloud = *cloud;
        m_crop = *crop;
        return files;
    }
    // The log goes to a directory of its own, away from the recording.
    TempDir m_logs{"sorvel_views_logs"};
    Cloud m_cloud, m_crop;
};

TEST_F(StoredFrameTest, ButtonSitsInTheBatchGroup) {
    SorvelForm form;
    // Looked up by object name, so a renamed button gives null and the test stops here.
    auto* button = form.findChild<QPushButton*>("btnOpenStored");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Open stored frame");
    EXPECT_TRUE(ui(form).groupBox_3->isAncestorOf(button));
    // Laid out as shown: the layouts place every control.
    form.show();
    // Layouts give controls their final geometry once the dialog is shown and its events have run;
    // before that the checks below would mean little.
    QApplication::processEvents();
    EXPECT_FALSE(button->geometry().isEmpty());
    // geometry() is relative to the parent widget, so this comparison needs both buttons to have
    // the same parent.
    EXPECT_FALSE(button->geometry().intersects(ui(form).btnStart->geometry()))
        << button->geometry().x() << "," << button->geometry().y() << " " << button->geometry().width() << "x"
        << button->geometry().height() << " start " << ui(form).btnStart->geometry().x() << ","
        << ui(form).btnStart->geometry().y();
}

TEST_F(StoredFrameTest, StoredFrameIsShownWithoutComputing) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "plain");
        storeFrame(compact);
        // A new dialog for each pass, so nothing read in the plain pass can serve the compact one.
        auto form = openForm();
        captured([&] { ui(*form).spinFrame->setValue(1); });
        // Emptied so that the crop found after the click must have been read from its file.
        putCloud(*form, SLOT_CROP, Cloud());

        const std::string out = captured([&] { form->findChild<QPushButton*>("btnOpenStored")->click(); });
        EXPECT_TRUE(sameCloud(*slotCloud(*form, SLOT_FRAME), m_cloud));
        EXPECT_TRUE(sameCloud(*slotCloud(*form, SLOT_CROP), m_crop));
        pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curvatures(new pcl::PointCloud<pcl::PrincipalCurvatures>);
        // Curvatures must be at hand, one for each point of the crop, though none were computed in
        // this dialog.
        ASSERT_EQ(SorvelFormProbe::cloud(*form).getCurvaturesCloud(curvatures), 0);
        EXPECT_EQ(curvatures->size(), m_crop.size());
        // The crop is coloured by its stored curvatures, as "Normals Curvatures" colours it.
        const Cloud::Ptr coloured = slotCloud(*form, SLOT_COLOURED);
        ASSERT_EQ(coloured->size(), m_crop.size());
        // The stored crop is grey throughout, so an unchanged first point would mean that it was
        // not coloured.
        EXPECT_NE((*coloured)[0].rgba, m_crop[0].rgba);
        EXPECT_TRUE(windowShown("Curvature colours"));  // the legend of those colours
        EXPECT_EQ(countLines(out, "openStoredFrame: frame 1: cloud read, crop read, normals read, curvatures read"), 1)
            << out;
        // Computing normals prints a line beginning this way; its absence shows that they were
        // read.
        EXPECT_EQ(out.find("Normals (R"), std::string::npos) << "nothing is computed:\n" << out;
    }
}

TEST_F(StoredFrameTest, MissingFilesAreNamedAndTheRestShown) {
    // This first call is needed for the paths that the table below names.
    const BatchRun::StoredFrame files = storeFrame();
    struct Case {
        const char* what;
        std::vector<std::string> removed;
        std::string summary;
    };
    // In the second case the curvature file stays on disk, yet the summary expects it as missing:
    // without the crop and its normals it does not count as read.
    const Case cases[] = {
        {"curvatures", {files.curvatures},
         "openStoredFrame: frame 1: cloud read, crop read, normals read, curvatures missing"},
        {"crop and normals", {files.crop, files.normals},
         "openStoredFrame: frame 1: cloud read, crop missing, normals missing, curvatures missing"},
        {"everything", {files.cloud, files.crop, files.normals, files.curvatures},
         "openStoredFrame: frame 1: cloud missing, crop missing, normals missing, curvatures missing"},
    };
    for (const Case& c : cases) {
        // Puts back the files that the previous case removed.
        storeFrame();
        for (const std::string& file : c.removed) fs::remove(file);
        auto form = openForm();
        captured([&] { ui(*form).spinFrame->setValue(1); });
        const std::string out = captured([&] { form->openStoredFrame(); });
        // Each removed file must be named once by its full path, besides the one-line summary.
        for (const std::string& file : c.removed)
            EXPECT_EQ(countLines(out, "openStoredFrame: " + file +
                                          ": not stored (no batch run stored this frame, or it failed)"),
                      1)
                << c.what << "\n" << out;
        EXPECT_EQ(countLines(out, c.summary), 1) << c.what << "\n" << out;
        // Where the cloud was not removed it must still be shown: a missing neighbour does not
        // stop the rest.
        if (std::find(c.removed.begin(), c.removed.end(), files.cloud) == c.removed.end()) {
            EXPECT_TRUE(sameCloud(*slotCloud(*form, SLOT_FRAME), m_cloud)) << c.what;
        }
    }
}

}  // namespace
