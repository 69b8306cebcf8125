// Generated road recordings for the dialog's suites, and the dialog opened
// on one of them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sample_dataset.h"
#include "test_gui_support.h"

namespace guitest {

// The file name of a frame in a camera's data directory.
inline std::string frameName(int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "%010d.png", frame);
    return name;
}

// Writes `count` road recordings of `rendered` frames of width x height
// pixels under `root` and returns their names. Frames `rendered` to
// `frames` - 1 repeat the rendered ones, which costs far less than
// rendering them.
inline std::vector<std::string> writeRoadRecordings(const TempDir& root, int count, int rendered, int frames,
                                                    int width, int height) {
    sample::DatasetOptions options;
    options.root = root.str();
    options.frames = rendered;
    options.width = width;
    options.height = height;
    options.categories = {{"road", count}};
    std::string error;
    EXPECT_EQ(sample::writeDataset(options, &error), 0) << error;
    std::vector<std::string> names;
    for (const sample::RecordingName& name : sample::recordingNames(options)) names.push_back(name.name);
    for (const std::string& recording : names)
        for (int cam = 0; cam < 4; ++cam) {
            const fs::path dir = root.path() / "road" / recording / ("image_0" + std::to_string(cam)) / "data";
            for (int frame = rendered; frame < frames; ++frame)
                fs::copy_file(dir / frameName(frame % rendered), dir / frameName(frame));
        }
    return names;
}

// Selects the recording of that name in the dialog's list.
inline void selectRecording(SorvelForm& form, const std::string& name) {
    Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
    for (int row = 0; row < ui.listSequences->count(); ++row)
        if (ui.listSequences->item(row)->text().toStdString() == name) ui.listSequences->setCurrentRow(row);
}

// Points the dialog at the dataset under `root` and opens its road
// recording `name` at frame 0; what that prints is dropped.
inline void openRoadRecording(SorvelForm& form, const TempDir& root, const std::string& name) {
    Ui::SorvelForm& ui = SorvelFormProbe::ui(form);
    ui.txtDataSetDir->setText(QString::fromStdString(root.str()));
    captured([&] {
        ui.radioRoad->click();
        selectRecording(form, name);
    });
}

// A suite on one generated road recording of 2 frames of Width x Height
// pixels, written once for the suite, with the map and labelling
// directories of each test in fresh temporary folders.
template <int Width, int Height>
class RoadRecordingSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        s_root = new TempDir;
        s_recording = writeRoadRecordings(*s_root, 1, 2, 2, Width, Height).at(0);
    }
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override {
        setenv("SORVEL_DEM_DIR", dem.str().c_str(), 1);
        setenv("SORVEL_CRF_DIR", crf.str().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SORVEL_DEM_DIR");
        unsetenv("SORVEL_CRF_DIR");
    }

    static Ui::SorvelForm& ui(SorvelForm& form) { return SorvelFormProbe::ui(form); }

    // A dialog with the recording open at `frame` (the frame shown, nothing computed).
    std::unique_ptr<SorvelForm> openForm(int frame = 0) {
        auto form = std::make_unique<SorvelForm>();
        openRoadRecording(*form, *s_root, s_recording);
        captured([&] { ui(*form).spinFrame->setValue(frame); });
        return form;
    }

    // The same with "Compute" ticked: the frame's cloud computed and levelled.
    std::unique_ptr<SorvelForm> openComputedForm(int frame = 0) {
        auto form = std::make_unique<SorvelForm>();
        ui(*form).chkComputeStereo->setChecked(true);
        openRoadRecording(*form, *s_root, s_recording);
        captured([&] { ui(*form).spinFrame->setValue(frame); });
        return form;
    }

    inline static TempDir* s_root = nullptr;
    inline static std::string s_recording;
    TempDir dem{"sorvel_dem"};
    TempDir crf{"sorvel_crf"};
};

}  // namespace guitest
