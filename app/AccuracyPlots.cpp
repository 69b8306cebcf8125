#include "AccuracyPlots.h"

#include "AtomicFile.h"
#include "Say.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using namespace QtCharts;

const char* const ERROR_BY_DISTANCE_PNG = "accuracy_error_by_distance.png";
const char* const POSE_SERIES_PNG = "accuracy_pose_series.png";
const char* const ERROR_MAP_PNG = "accuracy_error_map.png";

namespace {

constexpr int kChartWidth = 900, kChartHeight = 420;

QValueAxis* axis(const QString& title, double from, double to)
{
    auto* a = new QValueAxis;
    a->setTitleText(title);
    a->setRange(from, to);
    a->applyNiceNumbers();
    return a;
}

// The chart drawn into an image of its size.
QImage render(QChart* chart, int width, int height)
{
    QChartView view(chart);  // owns the chart from here on
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(width, height);
    QCoreApplication::processEvents();  // lays the chart out
    return view.grab().toImage();
}

QLineSeries* line(const QString& name, const QColor& colour, Qt::PenStyle style = Qt::SolidLine)
{
    auto* series = new QLineSeries;
    series->setName(name);
    QPen pen(colour);
    pen.setWidthF(2.0);
    pen.setStyle(style);
    series->setPen(pen);
    return series;
}

void attach(QChart* chart, QAbstractSeries* series, QValueAxis* x, QValueAxis* y)
{
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

QImage errorByDistance(const AccuracyPlotData& data)
{
    auto* chart = new QChart;
    chart->setTitle("Depth error against distance (mean absolute error at the laser's pixels)");
    auto* measured = line("measured", QColor(31, 119, 180));
    auto* markers = new QScatterSeries;
    markers->setName("band means");
    markers->setMarkerSize(9);
    markers->setColor(QColor(31, 119, 180));
    // Stereo depth error grows with the square of the depth: e = a z^2,
    // fitted by least squares over the band centres, weighted by pixels.
    double zz = 0, ez = 0, maxError = 0, maxDepth = 10;
    for (const AccuracyBin& bin : data.byDistance) {
        if (bin.compared == 0) continue;
        const double z = 0.5 * (bin.fromM + bin.toM);
        measured->append(z, bin.meanAbsErrorM);
        markers->append(z, bin.meanAbsErrorM);
        zz += bin.compared * z * z * z * z;
        ez += bin.compared * bin.meanAbsErrorM * z * z;
        maxError = std::max(maxError, bin.meanAbsErrorM);
        maxDepth = std::max(maxDepth, bin.toM);
    }
    const double a = zz > 0 ? ez / zz : 0;
    auto* fit = line(QString::asprintf("fitted %.2e z\u00b2", a), QColor(214, 39, 40), Qt::DashLine);
    for (double z = 0; z <= maxDepth; z += maxDepth / 50) fit->append(z, a * z * z);
    QValueAxis* x = axis("laser depth (m)", 0, maxDepth);
    QValueAxis* y = axis("depth error (m)", 0, std::max(0.1, 1.1 * std::max(maxError, a * maxDepth * maxDepth)));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    attach(chart, measured, x, y);
    attach(chart, markers, x, y);
    attach(chart, fit, x, y);
    for (QLegendMarker* marker : chart->legend()->markers(markers)) marker->setVisible(false);
    return render(chart, kChartWidth, kChartHeight);
}

// One of the per-frame series (pitch, roll or height) of the levelling, the
// laser and the truth.
QImage poseChart(const AccuracyPlotData& data, const QString& title, const QString& unit,
                 const std::function<double(const GroundPose&)>& value)
{
    auto* chart = new QChart;
    chart->setTitle(title);
    struct Source {
        const char* name;
        QColor colour;
        Qt::PenStyle style;
        const GroundPose AccuracyPlotData::FramePose::*pose;
    };
    const Source sources[] = {{"levelling", QColor(31, 119, 180), Qt::SolidLine, &AccuracyPlotData::FramePose::stereo},
                              {"laser", QColor(255, 127, 14), Qt::DashLine, &AccuracyPlotData::FramePose::laser},
                              {"truth", QColor(44, 160, 44), Qt::DotLine, &AccuracyPlotData::FramePose::truth}};
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::vector<QLineSeries*> series;
    for (const Source& source : sources) {
        QLineSeries* s = line(source.name, source.colour, source.style);
        for (size_t k = 0; k < data.poses.size(); ++k) {
            const GroundPose& pose = data.poses[k].*source.pose;
            if (!pose.found) continue;
            const double v = value(pose);
            s->append(static_cast<double>(k), v);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (s->count() == 0) {
            delete s;
            continue;
        }
        series.push_back(s);
    }
    if (!(lo <= hi)) lo = hi = 0;
    const double margin = std::max(0.05, 0.1 * (hi - lo));
    QValueAxis* x = axis("frame (in the tables' order)", 0, std::max<double>(1, data.poses.size() - 1));
    x->setLabelFormat("%d");
    QValueAxis* y = axis(unit, lo - margin, hi + margin);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    for (QLineSeries* s : series) attach(chart, s, x, y);
    return render(chart, kChartWidth, kChartHeight * 3 / 4);
}

QImage poseSeries(const AccuracyPlotData& data)
{
    const QImage charts[] = {
        poseChart(data, "Pitch of the ground, per frame", "pitch (deg)", [](const GroundPose& p) { return p.pitchDeg; }),
        poseChart(data, "Roll of the ground, per frame", "roll (deg)", [](const GroundPose& p) { return p.rollDeg; }),
        poseChart(data, "Camera height over the ground, per frame", "height (m)",
                  [](const GroundPose& p) { return p.heightM; })};
    int height = 0;
    for (const QImage& c : charts) height += c.height();
    QImage sheet(charts[0].width(), height, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int y = 0;
    for (const QImage& c : charts) {
        painter.drawImage(0, y, c);
        y += c.height();
    }
    return sheet;
}

bool savePng(const std::string& path, const std::function<bool(const std::string&)>& write, std::string* problem)
{
    std::string why;
    if (writeFileAtomically(path, write, &why, ".png")) return true;
    *problem += (problem->empty() ? "" : "; ") + path + ": " + (why.empty() ? "cannot be written" : why);
    return false;
}

}  // namespace

cv::Mat errorMapImage(const AccuracyPlotData& data)
{
    constexpr double kTop = 0.10;  // 10 % and more share the last colour
    const int cell = AccuracyPlotData::kErrorCell;
    const int width = std::max(data.width, 1), height = std::max(data.height, 1);
    cv::Mat levels(height, width, CV_8U, cv::Scalar(0));
    cv::Mat seen(height, width, CV_8U, cv::Scalar(0));
    for (int r = 0; r < data.errorSum.rows; ++r)
        for (int c = 0; c < data.errorSum.cols; ++c) {
            const double count = data.errorCount.at<double>(r, c);
            if (count <= 0) continue;
            const double error = std::min(1.0, data.errorSum.at<double>(r, c) / count / kTop);
            const cv::Rect area = cv::Rect(c * cell, r * cell, cell, cell) & cv::Rect(0, 0, width, height);
            levels(area).setTo(cv::Scalar(cv::saturate_cast<uchar>(error * 255)));
            seen(area).setTo(cv::Scalar(255));
        }
    cv::Mat coloured;
    cv::applyColorMap(levels, coloured, cv::COLORMAP_TURBO);
    coloured.setTo(cv::Scalar(40, 40, 40), seen == 0);

    // The colour bar and its scale to the right, a title above.
    const int bar = 24, margin = 70, top = 34;
    cv::Mat sheet(height + top + 10, width + bar + margin + 20, CV_8UC3, cv::Scalar(255, 255, 255));
    coloured.copyTo(sheet(cv::Rect(0, top, width, height)));
    for (int y = 0; y < height; ++y) {
        const uchar level = cv::saturate_cast<uchar>(255.0 * (height - 1 - y) / std::max(1, height - 1));
        cv::Mat one(1, 1, CV_8U, cv::Scalar(level)), colour;
        cv::applyColorMap(one, colour, cv::COLORMAP_TURBO);
        sheet(cv::Rect(width + 10, top + y, bar, 1)).setTo(colour.at<cv::Vec3b>(0, 0));
    }
    const cv::Scalar ink(0, 0, 0);
    for (int step = 0; step <= 5; ++step) {
        const int y = top + (height - 1) - step * (height - 1) / 5;
        const std::string label = step == 5 ? ">= 10 %" : formatted("%d %%", step * 2);
        cv::putText(sheet, label, cv::Point(width + bar + 14, y + 5), cv::FONT_HERSHEY_SIMPLEX, 0.45, ink, 1,
                    cv::LINE_AA);
    }
    cv::putText(sheet, "Relative depth error at the laser's pixels (mean per 8-px cell; dark: no laser point with a stereo depth)",
                cv::Point(4, 22), cv::FONT_HERSHEY_SIMPLEX, 0.55, ink, 1, cv::LINE_AA);
    return sheet;
}

bool writeAccuracyPlots(const std::string& dir, const AccuracyPlotData& data, std::string* problem)
{
    problem->clear();
    bool ok = true;
    const QImage charts[] = {errorByDistance(data), poseSeries(data)};
    const char* const names[] = {ERROR_BY_DISTANCE_PNG, POSE_SERIES_PNG};
    for (int i = 0; i < 2; ++i) {
        const QImage& image = charts[i];
        ok = savePng(dir + "/" + BatchRun::logName(names[i], data.colour),
                     [&image](const std::string& path) { return image.save(QString::fromStdString(path), "PNG"); },
                     problem) &&
             ok;
    }
    if (!data.errorSum.empty()) {
        const cv::Mat map = errorMapImage(data);
        ok = savePng(dir + "/" + BatchRun::logName(ERROR_MAP_PNG, data.colour), [&map](const std::string& path) { return cv::imwrite(path, map); },
                     problem) &&
             ok;
    }
    return ok;
}
