// Shared helpers of the dialog's test suites: the application object, a
// temporary directory, captured output and white-box access to SorvelForm.
#pragma once

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QPlainTextEdit>
#include <QStringList>
#include <QString>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SorvelForm.h"
#include "SorvelFormWork.h"
#include "temp_dir.h"

// Reaches the dialog's private members for the tests.
struct SorvelFormProbe {
    static Ui::SorvelForm& ui(SorvelForm& form) { return form.widget; }
    static PclPointCloud& cloud(SorvelForm& form) { return form.m_ptCloud; }
    static Stereo& stereo(SorvelForm& form) { return form.m_stereo; }
    static QGraphicsScene& scene(SorvelForm& form) { return form.m_frameQT; }
    static int selectedCam(SorvelForm& form) { return form.getSelectedCam(); }
    static int selectedScene(SorvelForm& form) { return form.getSelectedScene(); }
    static QString selectedSceneTxt(SorvelForm& form) { return form.getSelectedSceneTxt(); }
    static const std::string& patternDem(SorvelForm& form) { return form.PATTERN_DEM; }
    static const std::string& patternCrfLog(SorvelForm& form) { return form.PATTERN_CRFLOG; }
    static const std::string& patternCrf(SorvelForm& form) { return form.PATTERN_CRF; }
    static const std::string& patternCrfName(SorvelForm& form) { return form.PATTERN_CRF_NAME; }
    static const std::string& crfDir(SorvelForm& form) { return form.m_crfDir; }
    static cv::Mat& dem(SorvelForm& form) { return form.m_dem; }
    static SorvelFormWork& work(SorvelForm& form) { return *form.m_work; }
};

namespace guitest {

namespace fs = std::filesystem;
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// The one application object of the test process. The dialogs made in the
// tests run their actions inline, so that a test checks an action's results
// right after pressing its button; a test of the running itself sets its
// dialog's runner back to the worker thread.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "sorvel_gui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("LC_NUMERIC", "C", 1);
        SorvelFormWork::setInlineByDefault(true);
        return new QApplication(argc, argv);
    }();
    return *app;
}


inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline int countLines(const std::string& text, const std::string& exact) {
    int count = 0;
    for (const std::string& line : splitLines(text))
        if (line == exact) ++count;
    return count;
}

inline int countLinesStartingWith(const std::string& text, const std::string& prefix) {
    int count = 0;
    for (const std::string& line : splitLines(text))
        if (line.rfind(prefix, 0) == 0) ++count;
    return count;
}

// Position of the first line equal to `exact` at or after `from`, or -1.
inline int findLine(const std::vector<std::string>& lines, const std::string& exact, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i] == exact) return i;
    return -1;
}

// Runs `action` with standard output captured and returns what it printed.
template <typename Action>
std::string captured(Action&& action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What `action` printed on standard output and on standard error.
struct Printed {
    std::string out, err;
};

template <typename Action>
Printed capturedBoth(Action&& action) {
    std::fflush(stdout);
    std::fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    action();
    std::fflush(stdout);
    std::fflush(stderr);
    Printed printed;
    printed.err = testing::internal::GetCapturedStderr();
    printed.out = testing::internal::GetCapturedStdout();
    return printed;
}

inline Cloud::Ptr slotCloud(SorvelForm& form, int slot) {
    Cloud::Ptr cloud(new Cloud);
    SorvelFormProbe::cloud(form).getCloud(cloud, slot);
    return cloud;
}

inline void putCloud(SorvelForm& form, int slot, const Cloud& cloud) {
    Cloud::Ptr copy(new Cloud(cloud));
    SorvelFormProbe::cloud(form).setCloud(copy, slot);
}

// A small recognisable cloud: `count` points on a line, all of one colour.
inline Cloud markerCloud(int count, float x0, std::uint8_t grey) {
    Cloud cloud;
    for (int i = 0; i < count; ++i) {
        pcl::PointXYZRGB p;
        p.x = x0 + static_cast<float>(i);
        p.y = 0.5f;
        p.z = -0.25f;
        p.r = p.g = p.b = grey;
        cloud.push_back(p);
    }
    return cloud;
}

// Equal points, a missing (NaN) coordinate being equal to a missing one.
inline bool sameCoordinate(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline bool sameCloud(const Cloud& a, const Cloud& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!sameCoordinate(a[i].x, b[i].x) || !sameCoordinate(a[i].y, b[i].y) ||
            !sameCoordinate(a[i].z, b[i].z) || a[i].rgba != b[i].rgba)
            return false;
    }
    return true;
}

// Whether an image window of that name is open.
inline bool windowShown(const std::string& name) {
    try {
        return cv::getWindowProperty(name, cv::WND_PROP_AUTOSIZE) >= 0;
    } catch (const cv::Exception&) {
        return false;
    }
}

// The message pane's lines as shown, each with its time and mark, once the
// lines said so far have reached it.
inline QStringList paneLines(SorvelForm& form) {
    QApplication::processEvents();
    return SorvelFormProbe::ui(form).txtMessages->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The same lines as said: without the time and the mark ("error" or blank).
inline std::vector<std::string> paneTexts(SorvelForm& form) {
    const int said = static_cast<int>(std::strlen("HH:mm:ss.zzz") + std::strlen("  error  "));
    std::vector<std::string> texts;
    for (const QString& line : paneLines(form)) texts.push_back(line.mid(said).toStdString());
    return texts;
}

// The picture shown in the frame view, or a null image.
inline QImage shownImage(SorvelForm& form) {
    for (QGraphicsItem* item : SorvelFormProbe::scene(form).items()) {
        if (auto* pixmap = dynamic_cast<QGraphicsPixmapItem*>(item)) return pixmap->pixmap().toImage();
    }
    return QImage();
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << text;
}

}  // namespace guitest
