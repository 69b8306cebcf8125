// The dialog at rest, as a user leaves it: a generated road recording of
// 1242 x 375 frames opened with "Compute" ticked (its cloud in the viewer),
// then nothing done for $SORVEL_REST_SECONDS (60 by default). Counters:
//   rest_cpu_percent     the process's processor time over that minute (all
//                        its threads: the dialog, the viewer), in % of a core;
//   rest_bar_paints      paints of the progress bar meanwhile;
//   rest_viewer_renders  drawings of the viewer's scene meanwhile;
//   rss_mb_1, rss_mb_11  resident memory after the first computed frame and
//                        after eleven, and their growth in %.
// Run it on a display (xvfb-run -a); what the dialog prints goes to
// /dev/null.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QSpinBox>
#include <QCheckBox>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include "cloud/PclPointCloud.h"
#include "SorvelForm.h"
#include "SorvelFormWork.h"
#include "bench_support.h"
#include "sample_dataset.h"

// The dialog's insides, as its tests reach them.
struct SorvelFormProbe {
    static PclPointCloud& cloud(SorvelForm& form) { return form.m_ptCloud; }
    static SorvelFormWork& work(SorvelForm& form) { return *form.m_work; }
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int FRAMES = 11;

double cpuSeconds()
{
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1e-6 * (used.ru_utime.tv_usec + used.ru_stime.tv_usec);
}

// Handles the dialog's events for that long.
void handleEvents(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct PaintCount : QObject {
    long paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// A road recording of FRAMES frames under `root` (two rendered, the others
// copies of them); its name, or empty.
std::string writeRecording(const fs::path& root)
{
    sample::DatasetOptions options;
    options.root = root.string();
    options.frames = 2;
    options.categories = {{"road", 1}};
    std::string error;
    if (sample::writeDataset(options, &error) != 0) return std::string();
    const std::string name = sample::recordingNames(options).at(0).name;
    for (int cam = 0; cam < 4; ++cam) {
        const fs::path dir = root / "road" / name / ("image_0" + std::to_string(cam)) / "data";
        for (int frame = 2; frame < FRAMES; ++frame) {
            char from[32], to[32];
            std::snprintf(from, sizeof from, "%010d.png", frame % 2);
            std::snprintf(to, sizeof to, "%010d.png", frame);
            fs::copy_file(dir / from, dir / to, fs::copy_options::overwrite_existing);
        }
    }
    return name;
}

void BM_DialogAtRest(benchmark::State& state)
{
    static int argc = 1;
    static char program[] = "bench_dialog_rest";
    static char* argv[] = {program, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    const char* restEnv = std::getenv("SORVEL_REST_SECONDS");
    const double rest = restEnv != nullptr ? std::atof(restEnv) : 60.0;

    const fs::path root = fs::temp_directory_path() / ("sorvel_bench_rest_" + std::to_string(getpid()));
    const std::string recording = writeRecording(root);
    if (recording.empty()) return state.SkipWithError("the recording could not be written");

    for (auto _ : state) {
        QuietStdout quiet;
        SorvelForm form;
        form.show();
        SorvelFormWork& work = SorvelFormProbe::work(form);
        form.findChild<QLineEdit*>("txtDataSetDir")->setText(QString::fromStdString(root.string()));
        form.findChild<QCheckBox*>("chkComputeStereo")->setChecked(true);
        form.findChild<QRadioButton*>("radioRoad")->click();
        auto* list = form.findChild<QListWidget*>("listSequences");
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->text().toStdString() == recording) list->setCurrentRow(row);
        work.waitIdle();
        handleEvents(3.0);  // the viewer opens and draws
        const double rss1 = residentMB();

        PaintCount bar;
        form.findChild<QProgressBar*>("progressWork")->installEventFilter(&bar);
        const long renders = SorvelFormProbe::cloud(form).viewerRenders();
        const double cpu = cpuSeconds();
        const auto start = Clock::now();
        handleEvents(rest);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["rest_cpu_percent"] = 100.0 * (cpuSeconds() - cpu) / wall;
        state.counters["rest_bar_paints"] = bar.paints;
        state.counters["rest_viewer_renders"] = SorvelFormProbe::cloud(form).viewerRenders() - renders;

        auto* spin = form.findChild<QSpinBox*>("spinFrame");
        for (int frame = 1; frame < FRAMES; ++frame) {
            spin->setValue(frame);
            work.waitIdle();
            handleEvents(0.5);
        }
        const double rss11 = residentMB();
        state.counters["rss_mb_1"] = rss1;
        state.counters["rss_mb_11"] = rss11;
        state.counters["rss_growth_percent"] = 100.0 * (rss11 - rss1) / rss1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

BENCHMARK(BM_DialogAtRest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
