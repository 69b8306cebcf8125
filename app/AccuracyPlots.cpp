/*
 * Turns the accuracy figures of a run into pictures, off screen, and saves them as PNG files. The
 * two line charts are built the same way: series and axes are made, joined to a chart by attach(),
 * and handed to render(), which takes the chart over, lays it out, adds the legend and labels and
 * returns an image. The error map is painted by hand in errorMapSheet(), which serves both the
 * saved plot and the OpenCV picture. writeAccuracyPlots() draws the images first and then saves
 * them one by one, gathering the reasons of those that fail. Sizes are in points throughout and
 * become pixels through kPixelsPerPoint.
 */
#include "AccuracyPlots.h"

#include "io/AtomicFile.h"
#include "util/Say.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <QFontMetrics>
#include <QGraphicsEllipseItem>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsLayout>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using namespace QtCharts;

// A const at namespace scope is private to its source file by default; the extern declarations in
// the included header are what let other files link to these names.
const char* const ERROR_BY_DISTANCE_PNG = "accuracy_error_by_distance.png";
const char* const POSE_SERIES_PNG = "accuracy_pose_series.png";
const char* const ERROR_MAP_PNG = "accuracy_error_map.png";

namespace {

// Each plot is laid out at its size in points and drawn at twice that in
// pixels, marked 200 dpi: sharp on a page, readable on a screen.
constexpr int kChartWidth = 900, kChartHeight = 430, kPoseHeight = 330;
// Raising this alone makes the image larger but leaves kDotsPerInch as it is, so the printed size
// grows too: 900 points give 1800 pixels, 9 inches at 200 dpi.
constexpr int kPixelsPerPoint = 2;
constexpr double kDotsPerInch = 200;
// A band whose mean rests on fewer pixels than this is drawn hollow.
constexpr int kFewPixels = 100;
// Frames up to this many get a marker on each point of the pose series.
constexpr size_t kMostMarkedFrames = 80;

// The truth has an alpha of 110 of 255, so the grid stays visible through its wide band.
const QColor kLevellingColour(31, 119, 180), kLaserColour(230, 85, 13), kTruthColour(44, 160, 44, 110),
    kGivenColour(110, 110, 110), kFitColour(214, 39, 40), kInk(30, 30, 30), kNoteInk(90, 90, 90);

// The size is set in pixels, not in typographic points, so that text keeps its proportion to the
// layout whatever resolution the screen reports.
QFont font(int pixels, bool bold = false)
{
    QFont f("DejaVu Sans");
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// A title in bold and a note under it, in the chart's title.
QString titleWithNote(const QString& title, const QString& note)
{
    // The title is rich text, so both parts are escaped, or a "<" in them would be read as markup.
    // Passing both to one arg() call fills the places in a single pass, so a "%1" inside the title
    // is not filled in turn.
    return QString("<div align=\"center\"><b>%1</b><br><span style=\"font-size:13px; color:#555555\">%2</span></div>")
        .arg(title.toHtmlEscaped(), note.toHtmlEscaped());
}

// The chart comes back without an owner; it belongs to the caller until render() gives it to a
// view.
QChart* newChart(const QString& title, const QString& note)
{
    auto* chart = new QChart;
    chart->setTitleFont(font(17));
    chart->setTitleBrush(kInk);
    chart->setTitle(titleWithNote(title, note));
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundPen(Qt::NoPen);
    chart->setBackgroundRoundness(0);
    chart->setDropShadowEnabled(false);
    // drawLegend() centres its row 17 points above the chart's lower edge, the middle of these 34,
    // so the two numbers have to change together.
    chart->setMargins(QMargins(8, 4, 16, 34));  // the legend's row at the bottom
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->legend()->hide();
    return chart;
}

QValueAxis* axis(const QString& title, double from, double to)
{
    auto* a = new QValueAxis;
    a->setTitleText(title);
    a->setTitleFont(font(14, true));
    a->setTitleBrush(kInk);
    a->setLabelsFont(font(13));
    a->setLabelsColor(kInk);
    a->setRange(from, to);
    // This may widen the range to round numbers, so a caller that needs the real ends has to read
    // min() and max() from the axis afterwards.
    a->applyNiceNumbers();
    return a;
}

// A frame axis: whole numbers at whole-number ticks, over exactly the range.
QValueAxis* frameAxis(const QString& title, double first, double last)
{
    // The range 0 to 1 is a placeholder. axis() would round the frame range outwards, so the exact
    // one is set after it, with half a frame of room at either end.
    QValueAxis* a = axis(title, 0, 1);
    a->setRange(first - 0.5, last + 0.5);
    a->setLabelFormat("%d");
    // Ticks counted from 0 fall on multiples of the step; ticks spread from the ends of the range
    // would start at a half frame.
    a->setTickType(QValueAxis::TicksDynamic);
    a->setTickAnchor(0);
    // At least 1, so that a run of a single frame still has a span to divide.
    const double span = std::max(1.0, last - first);
    double step = 1;
    // The first step that leaves at most 12 intervals wins. For frames 0 to 99 the span is 99: a
    // step of 5 gives 19.8, a step of 10 gives 9.9, so 10 is taken.
    for (const double nice : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000})
        if (span / nice <= 12) {
            step = nice;
            break;
        }
    a->setTickInterval(step);
    return a;
}

void markPrintResolution(QImage* image)
{
    // An inch is 0.0254 m, so 200 dpi is 7874.02 dots a metre, rounded to 7874.
    const int dotsPerMetre = static_cast<int>(kDotsPerInch / 0.0254 + 0.5);
    image->setDotsPerMeterX(dotsPerMetre);
    image->setDotsPerMeterY(dotsPerMetre);
}

// One entry of a chart's legend: a stretch of a series' line and its
// marker, drawn with their pens (either may be missing).
struct LegendEntry {
    QString name;
    // Both pointers are borrowed: the series belong to the chart and must live until drawLegend()
    // has read their pens and brushes.
    const QXYSeries* line = nullptr;
    const QScatterSeries* marker = nullptr;
};

// The legend in one row at the bottom of the chart, centred. (The toolkit's
// own legend shares its width among every series, shown or not, and cuts the
// names short.)
void drawLegend(QChart* chart, const std::vector<LegendEntry>& entries)
{
    const QFont f = font(13);
    const QFontMetrics metrics(f);
    constexpr double kSample = 34, kSpacing = 6, kGap = 24;
    // Each entry below adds a gap after itself, and the last one needs none, so the sum starts one
    // gap short. Two names 100 points wide give -24 + 2 * 164 = 304.
    double total = -kGap;
    for (const LegendEntry& e : entries) total += kSample + kSpacing + metrics.horizontalAdvance(e.name) + kGap;
    // A row wider than the chart starts 4 points from the left edge instead of at a negative
    // position.
    double x = std::max(4.0, (chart->size().width() - total) / 2);
    const double y = chart->size().height() - 17;
    for (const LegendEntry& e : entries) {
        // Items made with the chart as parent are placed in its coordinates, are drawn with it and
        // are deleted with it; that is why none is kept or freed here.
        if (e.line) (new QGraphicsLineItem(x, y, x + kSample, y, chart))->setPen(e.line->pen());
        if (e.marker) {
            const double m = e.marker->markerSize();
            const QRectF box(x + kSample / 2 - m / 2, y - m / 2, m, m);
            // The two item types are unrelated pointers to the compiler, so one branch is cast to
            // their common base to give the conditional a type.
            QAbstractGraphicsShapeItem* item = e.marker->markerShape() == QScatterSeries::MarkerShapeRectangle
                                                   ? static_cast<QAbstractGraphicsShapeItem*>(new QGraphicsRectItem(box, chart))
                                                   : new QGraphicsEllipseItem(box, chart);
            item->setPen(e.marker->pen());
            item->setBrush(e.marker->brush());
        }
        auto* text = new QGraphicsSimpleTextItem(e.name, chart);
        text->setFont(f);
        text->setBrush(kInk);
        text->setPos(x + kSample + kSpacing, y - metrics.height() / 2.0);
        x += kSample + kSpacing + metrics.horizontalAdvance(e.name) + kGap;
    }
}

// The chart laid out at width x height points and drawn into an image of
// kPixelsPerPoint pixels a point, with its legend; `annotate`, when given,
// adds its marks once the chart is laid out (when values map to positions).
QImage render(QChart* chart, int width, int height, const std::vector<LegendEntry>& legend,
              const std::function<void(QChart*)>& annotate = {})
{
    // The view is local, so the chart, its series, axes and labels are destroyed on return.
    // Callers must not touch their pointers to them after this call.
    QChartView view(chart);  // owns the chart from here on
    view.setFrameShape(QFrame::NoFrame);
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(width, height);
    chart->resize(width, height);
    QCoreApplication::processEvents();  // lays the chart out
    // The legend reads the chart's size and the annotations map values through the plot area, so
    // both have to follow the resize and the layout above.
    drawLegend(chart, legend);
    if (annotate) annotate(chart);
    QImage image(width * kPixelsPerPoint, height * kPixelsPerPoint, QImage::Format_RGB32);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the image is marked and returned; an image
        // should not be changed or handed on while a painter is active on it.
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        // Mapping the width x height scene onto the whole image gives the factor of
        // kPixelsPerPoint. The scene is drawn anew at that size rather than a picture enlarged, so
        // lines and text stay sharp.
        view.scene()->render(&painter, QRectF(image.rect()), QRectF(0, 0, width, height));
    }
    markPrintResolution(&image);
    return image;
}

QLineSeries* line(const QString& name, const QColor& colour, Qt::PenStyle style = Qt::SolidLine, double width = 2.0)
{
    // The series has no owner until attach() adds it to a chart; one that is never attached has to
    // be deleted by the caller.
    auto* series = new QLineSeries;
    series->setName(name);
    QPen pen(colour);
    pen.setWidthF(width);
    pen.setStyle(style);
    series->setPen(pen);
    return series;
}

QScatterSeries* markers(const QString& name, const QColor& border, const QColor& fill,
                        QScatterSeries::MarkerShape shape = QScatterSeries::MarkerShapeCircle, double size = 10)
{
    auto* series = new QScatterSeries;
    series->setName(name);
    series->setMarkerShape(shape);
    series->setMarkerSize(size);
    series->setPen(QPen(border, 1.5));
    series->setBrush(fill);
    return series;
}

void attach(QChart* chart, QAbstractSeries* series, QValueAxis* x, QValueAxis* y)
{
    // The order matters: a series can be tied to an axis only once both are in the same chart. The
    // axes must therefore have been added with addAxis() before this is called.
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

// A line of text on the chart, its anchor at `at` (a position in the chart):
// `alignment` says which of its sides or corners sits there.
void label(QChart* chart, const QString& text, QPointF at, Qt::Alignment alignment, const QColor& colour, int pixels = 12)
{
    // On a pale ground, so that a line under it does not cross it out.
    auto* ground = new QGraphicsRectItem(chart);
    ground->setPen(Qt::NoPen);
    ground->setBrush(QColor(255, 255, 255, 210));
    // The text is a child of its ground, so moving the ground moves both, and its box starts at
    // the ground's origin.
    auto* item = new QGraphicsSimpleTextItem(text, ground);
    item->setFont(font(pixels));
    item->setBrush(colour);
    // Measured after the font is set, since the box depends on it.
    const QRectF box = item->boundingRect();
    ground->setRect(box.adjusted(-2, 0, 2, 0));
    // `at` is moved from the anchor to the upper left corner; left and top need no shift. A text
    // of 60 x 15 anchored at (100, 50) by its bottom centre goes to (70, 35).
    if (alignment & Qt::AlignHCenter) at.rx() -= box.width() / 2;
    if (alignment & Qt::AlignRight) at.rx() -= box.width();
    if (alignment & Qt::AlignBottom) at.ry() -= box.height();
    if (alignment & Qt::AlignVCenter) at.ry() -= box.height() / 2;
    ground->setPos(at);
    ground->setZValue(10);
}

// A count with its thousands apart: "327 625".
QString pixelCount(long long n)
{
    QString digits = QString::number(n);
    // Working from the right keeps the positions still to come valid: 1234567 becomes "1234 567",
    // then "1 234 567". Stopping above 0 avoids a leading space.
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ' ');
    return digits;
}

QImage errorByDistance(const AccuracyPlotData& data)
{
    QChart* chart = newChart("Stereo depth error against distance",
                             QString("mean absolute error at the laser's pixels per %1-m band of the laser's depth; "
                                     "n: pixels compared; hollow: fewer than %2 pixels")
                                 .arg(kAccuracyBinM, 0, 'f', 0)
                                 .arg(kFewPixels));
    // Carries each band's mean once more than the marker series do, so that one line joins solid
    // and hollow bands; it also serves as the reference for placing the counts.
    auto* measured = line("band mean", kLevellingColour);
    auto* solid = markers(QString("band of %1 pixels or more").arg(kFewPixels), kLevellingColour, kLevellingColour);
    auto* hollow = markers(QString("band of fewer than %1 pixels").arg(kFewPixels), kGivenColour, Qt::white);
    // Stereo depth error grows with the square of the depth: e = a z^2,
    // fitted by least squares over the band centres, weighted by pixels.
    double zz = 0, ez = 0, maxError = 0, maxDepth = 10;
    std::vector<std::pair<QPointF, int>> counts;
    for (const AccuracyBin& bin : data.byDistance) {
        // A band without pixels has no mean to draw or to fit; the line runs straight from its
        // neighbour before to the one after.
        if (bin.compared == 0) continue;
        const double z = 0.5 * (bin.fromM + bin.toM);
        measured->append(z, bin.meanAbsErrorM);
        (bin.compared < kFewPixels ? hollow : solid)->append(z, bin.meanAbsErrorM);
        counts.push_back({QPointF(z, bin.meanAbsErrorM), bin.compared});
        // Minimising the sum of n (e - a z^2)^2 gives a = sum(n e z^2) / sum(n z^4). One band at
        // 10 m with 100 pixels and a mean of 0.2 m adds 1000000 here and 2000 below, so a = 0.002
        // per metre.
        zz += bin.compared * z * z * z * z;
        ez += bin.compared * bin.meanAbsErrorM * z * z;
        maxError = std::max(maxError, bin.meanAbsErrorM);
        maxDepth = std::max(maxDepth, bin.toM);
    }
    // Without bands the fit is the zero line. In the y range below, the fit's far end counts up to
    // twice the highest mean: with a highest mean of 0.3 m and a fit reaching 1 m, the range asked
    // for ends at 1.15 * 0.6 = 0.69 m.
    const double a = zz > 0 ? ez / zz : 0;
    auto* fit = line(QString::asprintf("fit a\u00b7z\u00b2, a = %.2e /m", a), kFitColour, Qt::DashLine);
    // Fifty steps draw the curve smoothly; the small allowance keeps the last point, at maxDepth,
    // when the added steps round to slightly above it.
    for (double z = 0; z <= maxDepth + 1e-9; z += maxDepth / 50) fit->append(z, a * z * z);
    QValueAxis* x = axis("laser depth (m)", 0, maxDepth);
    // One tick per band width, counted from 0, in place of the tick count chosen by axis().
    x->setTickType(QValueAxis::TicksDynamic);
    x->setTickAnchor(0);
    x->setTickInterval(kAccuracyBinM);
    x->setLabelFormat("%.0f");
    // Room above the highest point for its pixel count.
    QValueAxis* y = axis("mean absolute depth error (m)", 0,
                         std::max(0.1, 1.15 * std::max(maxError, std::min(a * maxDepth * maxDepth, 2 * maxError))));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    // Series are drawn in the order they are added, so the fit lies under the measured line, and
    // the markers added below lie over both.
    attach(chart, fit, x, y);
    attach(chart, measured, x, y);
    std::vector<LegendEntry> legend = {{fit->name(), fit}};
    for (QScatterSeries* s : {solid, hollow}) {
        // An empty marker series is left out of the legend too. It was never attached, so the
        // chart does not own it and it is freed here.
        if (s->count() == 0) {
            delete s;
            continue;
        }
        attach(chart, s, x, y);
        // The joining line is shown with the solid marker alone, so it does not appear twice in
        // the legend.
        legend.push_back({s->name(), s == solid ? measured : nullptr, s});
    }
    // render() calls this before it returns, while the chart still owns `measured`. Each count
    // sits 8 points above its point, and that of a thin band is grey like its marker.
    return render(chart, kChartWidth, kChartHeight, legend, [counts, measured](QChart* c) {
        for (const auto& [value, n] : counts)
            label(c, "n = " + pixelCount(n), c->mapToPosition(value, measured) - QPointF(0, 8),
                  Qt::AlignHCenter | Qt::AlignBottom, n < kFewPixels ? kGivenColour : kInk);
    });
}

// Where each recording's frames begin in the run, in frame positions.
struct Stretch {
    QString name;
    // Both ends are included, so a recording of one frame has first equal to last.
    double first, last;
};

// One of the per-frame series (pitch, roll or height) of the levelling, the
// laser and the truth, with `note` under the title. `given` says the
// levelling's value was given rather than found: it is drawn as a grey
// reference.
QImage poseChart(const AccuracyPlotData& data, const QString& title, const QString& unit,
                 const std::function<double(const GroundPose&)>& value, bool given, const QString& note,
                 const std::vector<double>& at, const QString& frameTitle, const std::vector<Stretch>& stretches)
{
    QChart* chart = newChart(title, note);
    struct Source {
        QString name;
        // A pointer to member picks which of a frame's three poses to read, so one loop serves all
        // sources.
        const GroundPose AccuracyPlotData::FramePose::*pose;
    };
    const bool marked = data.poses.size() <= kMostMarkedFrames;
    // The truth under the others as a wide pale band, the laser dashed with
    // squares, the levelling solid with dots: each stays visible where they
    // meet.
    const Source sources[] = {{"truth", &AccuracyPlotData::FramePose::truth},
                              {"laser", &AccuracyPlotData::FramePose::laser},
                              {given ? QString("levelling (given)") : QString("levelling"),
                               &AccuracyPlotData::FramePose::stereo}};
    // Starting with lo above hi marks that no value has been seen; the first one sets both.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::vector<QXYSeries*> series;
    std::vector<LegendEntry> legend;
    for (int i = 0; i < 3; ++i) {
        const Source& source = sources[i];
        QLineSeries* s = i == 0 ? line(source.name, kTruthColour, Qt::SolidLine, 7)
                         : i == 1 ? line(source.name, kLaserColour, Qt::DashLine, 2)
                         : given ? line(source.name, kGivenColour, Qt::DashDotLine, 1.5)
                                 : line(source.name, kLevellingColour, Qt::SolidLine, 2);
        // Stays null for the truth, for a given levelling and for runs of more than
        // kMostMarkedFrames frames, where dots would run together.
        QScatterSeries* points = nullptr;
        if (marked && i == 1)
            points = markers(source.name, kLaserColour, Qt::white, QScatterSeries::MarkerShapeRectangle, 8);
        else if (marked && i == 2 && !given)
            points = markers(source.name, kLevellingColour, kLevellingColour, QScatterSeries::MarkerShapeCircle, 7);
        for (size_t k = 0; k < data.poses.size(); ++k) {
            const GroundPose& pose = data.poses[k].*source.pose;
            // A frame without a pose adds no point, so the line bridges it from the frame before
            // to the one after.
            if (!pose.found) continue;
            const double v = value(pose);
            s->append(at[k], v);
            if (points) points->append(at[k], v);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // A source with no pose at all gets neither line nor legend entry. Its markers are filled
        // alongside the line, so they are empty as well, and deleting a null pointer does nothing.
        if (s->count() == 0) {
            delete s;
            delete points;
            continue;
        }
        series.push_back(s);
        if (points) series.push_back(points);
        legend.push_back({source.name, s, points});
    }
    // Still infinite when no pose was found; an axis needs finite ends.
    if (!(lo <= hi)) lo = hi = 0;
    // The floor of 0.05 keeps a constant series, such as a given height, from getting a range of
    // no height. Values from 1 to 2 give a margin of 0.1 and a requested axis from 0.9 to 2.25.
    const double margin = std::max(0.05, 0.1 * (hi - lo));
    QValueAxis* x = frameAxis(frameTitle, at.empty() ? 0 : at.front(), at.empty() ? 1 : at.back());
    // Room at the top for the recordings' names.
    QValueAxis* y = axis(unit, lo - margin, hi + 2.5 * margin);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    for (QXYSeries* s : series) attach(chart, s, x, y);
    // Where one recording ends and the next begins.
    for (size_t i = 1; i < stretches.size(); ++i) {
        // Halfway between the neighbouring frames: rows 0 to 9 followed by a recording from row 10
        // put the line at 9.5.
        const double between = 0.5 * (stretches[i - 1].last + stretches[i].first);
        QLineSeries* boundary = line("", kInk, Qt::DashLine, 1.2);
        // The ends are read from the axis after its rounding, so the line spans the full height of
        // the plot.
        boundary->append(between, y->min());
        boundary->append(between, y->max());
        attach(chart, boundary, x, y);
    }
    // Positions are mapped by way of a series; all of them share the same axes, so the first will
    // do. With none, the recordings' names are left out.
    QAbstractSeries* anchor = series.empty() ? nullptr : series.front();
    return render(chart, kChartWidth, kPoseHeight, legend, [stretches, anchor, y](QChart* c) {
        if (!anchor) return;
        for (const Stretch& stretch : stretches) {
            // A frame takes half a position to either side, so the stretches meet at the boundary
            // lines.
            const QPointF from = c->mapToPosition(QPointF(stretch.first - 0.5, y->max()), anchor);
            const QPointF to = c->mapToPosition(QPointF(stretch.last + 0.5, y->max()), anchor);
            // The full name where it fits, else its last part (the drive's number).
            QString name = stretch.name;
            if (QFontMetrics(font(12)).horizontalAdvance(name) > to.x() - from.x() - 8)
                name = name.section('_', -1);
            // If even the short form is too wide, the name is dropped rather than run into the
            // next recording's. The 8 points cover the 5 by which the label is set in, and a
            // little room.
            if (QFontMetrics(font(12)).horizontalAdvance(name) > to.x() - from.x() - 8) continue;
            label(c, name, from + QPointF(5, 4), Qt::AlignLeft | Qt::AlignTop, kInk);
        }
    });
}

QImage poseSeries(const AccuracyPlotData& data)
{
    // Frames by their file numbers when the run is one recording of numbered
    // frames, otherwise by their place in the tables.
    std::vector<double> at;
    std::vector<Stretch> stretches;
    bool numbered = true;
    for (size_t k = 0; k < data.poses.size(); ++k) {
        const AccuracyPlotData::FramePose& pose = data.poses[k];
        bool ok = false;
        QString::fromStdString(pose.frame).toInt(&ok);
        // One frame name that is not a whole number, or one frame of a second recording, switches
        // the entire run to row positions, since file numbers could then repeat or be missing.
        numbered = numbered && ok && pose.recording == data.poses.front().recording;
        // A stretch begins wherever the recording's name changes, so a recording that comes back
        // after another one gets a second stretch.
        if (stretches.empty() || stretches.back().name != QString::fromStdString(pose.recording))
            stretches.push_back({QString::fromStdString(pose.recording), double(k), double(k)});
        stretches.back().last = double(k);
    }
    // Kept parallel to data.poses: poseChart() reads at[k] for frame k.
    for (size_t k = 0; k < data.poses.size(); ++k)
        at.push_back(numbered ? QString::fromStdString(data.poses[k].frame).toInt() : double(k));
    // Numbered frames come from one recording, so there is one stretch, moved here from rows to
    // file numbers: rows 0 to 28 become, say, 12 to 40. The first and last rows are taken as the
    // range's ends.
    if (numbered && !stretches.empty()) {
        stretches.front().first = at.front();
        stretches.front().last = at.back();
    }
    const QString frameTitle = numbered ? "frame (file number)" : "frame (row of the tables: recordings one after another)";

    // The levelling's given values: its pitch and roll without --auto-pose,
    // its height always (--z, or the camera height --auto-pose keeps).
    double givenHeight = 0;
    for (const AccuracyPlotData::FramePose& pose : data.poses)
        if (pose.stereo.found) {
            // The first levelling found speaks for the run; with none, the height stays 0.
            givenHeight = pose.stereo.heightM;
            break;
        }
    const QString laser = "laser: the plane through its ground points 4 to 20 m ahead";
    const QString angleNote = data.poseGiven ? "levelling: given by --pitch and --roll, not measured; " + laser
                                             : "levelling: found on the stereo ground (--auto-pose); " + laser;
    const QString heightNote =
        data.poseGiven ? QString("levelling: %1 m, given by --z, not measured").arg(givenHeight, 0, 'f', 2)
                       : QString("levelling: %1 m, kept fixed by --auto-pose, which finds pitch and roll only")
                             .arg(givenHeight, 0, 'f', 2);
    // The height chart passes `given` as true whatever the run, as the levelling never measures
    // its height; pitch and roll follow data.poseGiven.
    const QImage charts[] = {
        poseChart(data, "Pitch of the ground, per frame", "pitch (deg)", [](const GroundPose& p) { return p.pitchDeg; },
                  data.poseGiven, angleNote, at, frameTitle, stretches),
        poseChart(data, "Roll of the ground, per frame", "roll (deg)", [](const GroundPose& p) { return p.rollDeg; },
                  data.poseGiven, angleNote, at, frameTitle, stretches),
        poseChart(data, "Camera height over the ground, per frame", "height (m)",
                  [](const GroundPose& p) { return p.heightM; }, true, heightNote, at, frameTitle, stretches)};
    // Heights are in pixels here: three charts of 330 points make a sheet of 1800 x 1980 pixels.
    int height = 0;
    for (const QImage& c : charts) height += c.height();
    QImage sheet(charts[0].width(), height, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    {
        QPainter painter(&sheet);
        int y = 0;
        for (const QImage& c : charts) {
            painter.drawImage(0, y, c);
            y += c.height();
        }
    }
    // The sheet is a new image and does not take over the resolution marked on the charts drawn
    // into it.
    markPrintResolution(&sheet);
    return sheet;
}

// Adds to *problem instead of replacing it, so several failures end up in one text, parted by ";
// ". `problem` must not be null.
bool savePng(const std::string& path, const std::function<bool(const std::string&)>& write, std::string* problem)
{
    std::string why;
    if (writeFileAtomically(path, write, &why, ".png")) return true;
    *problem += (problem->empty() ? "" : "; ") + path + ": " + (why.empty() ? "cannot be written" : why);
    return false;
}

}  // namespace

// The error map as the toolkit's image (see errorMapImage).
static QImage errorMapSheet(const AccuracyPlotData& data, cv::Rect* frameArea, cv::Rect* barArea)
{
    constexpr double kTop = 0.10;  // 10 % and more share the last colour
    const int cell = AccuracyPlotData::kErrorCell;
    // At least 1, because the scale below divides by the width.
    const int width = std::max(data.width, 1), height = std::max(data.height, 1);
    // The colour scale: the levels 0 to 255 through the map.
    cv::Mat ramp(1, 256, CV_8U), rampColours;
    for (int i = 0; i < 256; ++i) ramp.at<uchar>(0, i) = static_cast<uchar>(i);
    cv::applyColorMap(ramp, rampColours, cv::COLORMAP_TURBO);
    auto colourOf = [&rampColours](int level) {
        // OpenCV keeps colours as blue, green, red, so the channels are turned round for QColor.
        const cv::Vec3b c = rampColours.at<cv::Vec3b>(0, std::clamp(level, 0, 255));
        return QColor(c[2], c[1], c[0]);
    };
    const QColor noData(40, 40, 40);

    // What the map pools, said under it.
    std::vector<std::string> recordings;
    // Collects each recording once, in the order of first appearance.
    for (const AccuracyPlotData::FramePose& pose : data.poses)
        if (std::find(recordings.begin(), recordings.end(), pose.recording) == recordings.end())
            recordings.push_back(pose.recording);
    double pixels = 0;
    int cells = 0;
    for (int r = 0; r < data.errorCount.rows; ++r)
        for (int c = 0; c < data.errorCount.cols; ++c) {
            pixels += data.errorCount.at<double>(r, c);
            // The comparison adds 1 for a cell that holds pixels and 0 for an empty one.
            cells += data.errorCount.at<double>(r, c) > 0;
        }
    QString from = recordings.size() == 1 ? QString("of %1").arg(QString::fromStdString(recordings.front()))
                                          : QString("of %1 recordings").arg(recordings.size());
    if (recordings.size() > 1 && recordings.size() <= 4) {
        QStringList names;
        for (const std::string& name : recordings) names << QString::fromStdString(name);
        from += " (" + names.join(", ") + ")";
    }
    QString note = QString("%1 frame%2 of %3 \u00d7 %4 px %5; %6 laser pixels with a stereo depth in %7 cells; "
                           "dark grey: no such pixel in the cell")
                       .arg(data.errorFrames)
                       .arg(data.errorFrames == 1 ? "" : "s")
                       .arg(width)
                       .arg(height)
                       .arg(from)
                       .arg(pixelCount(static_cast<long long>(pixels)))
                       .arg(cells);
    // Frames that have a pose row but did not go into the map. The size is cast first so that the
    // difference is signed.
    const int otherSize = static_cast<int>(data.poses.size()) - data.errorFrames;
    if (otherSize > 0) note += QString("; %1 frame%2 of another size left out").arg(otherSize).arg(otherSize == 1 ? "" : "s");

    // Layout in points: the frame at a whole scale, at least 900 points wide
    // where it is smaller; its axes left and below, the bar to the right,
    // the title above and the note below.
    const int scale = std::max(1, 900 / width);
    // A whole scale turns each frame pixel into an equal square block: a frame 300 pixels wide is
    // drawn at 3 points a pixel, 900 wide.
    const int left = 78, top = 66, frameWidth = width * scale, frameHeight = height * scale;
    const int barGap = 18, barWidth = 22, right = barGap + barWidth + 100;
    const int sheetWidth = left + frameWidth + right;
    // As wide as the frame, so that the note wraps here as it will when drawn; the height of 1000
    // is just ample room to measure in.
    const QRect noteBox(left, 0, frameWidth, 1000);
    const QFont noteFont = font(13), labelFont = font(13), titleFont = font(14, true);
    // Measured before the sheet is made, since the sheet's height depends on how many lines the
    // note takes.
    const int noteHeight = QFontMetrics(noteFont).boundingRect(noteBox, Qt::TextWordWrap, note).height();
    const int axisBand = 58;
    const int sheetHeight = top + frameHeight + axisBand + noteHeight + 14;

    QImage sheet(sheetWidth * kPixelsPerPoint, sheetHeight * kPixelsPerPoint, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    const QRect frame(left, top, frameWidth, frameHeight);
    const QRect bar(left + frameWidth + barGap, top, barWidth, frameHeight);
    {
        QPainter painter(&sheet);
        // From here on coordinates are points, and each covers kPixelsPerPoint pixels each way.
        painter.scale(kPixelsPerPoint, kPixelsPerPoint);
        // Cells without pixels are skipped below and keep this grey, which sets them apart from
        // cells of small error.
        painter.fillRect(frame, noData);
        for (int r = 0; r < data.errorSum.rows; ++r)
            for (int c = 0; c < data.errorSum.cols; ++c) {
                const double count = data.errorCount.at<double>(r, c);
                // Also keeps the mean below from dividing by zero.
                if (count <= 0) continue;
                // The cell's mean as a share of kTop, held at 1. A sum of 0.2 over 10 pixels is a
                // mean of 0.02, a share of 0.2 and colour level 51.
                const double error = std::min(1.0, data.errorSum.at<double>(r, c) / count / kTop);
                // The last column and row of cells may reach past the frame when its size is no
                // multiple of the cell; the overlap cuts them off at the edge.
                const QRect area = QRect(c * cell, r * cell, cell, cell) & QRect(0, 0, width, height);
                painter.fillRect(QRect(left + area.x() * scale, top + area.y() * scale, area.width() * scale,
                                       area.height() * scale),
                                 colourOf(static_cast<int>(error * 255 + 0.5)));
            }
        // The bar is painted row by row through the same colourOf() as the cells, from level 255
        // at the top to 0 at the bottom, so that the two cannot drift apart.
        for (int y = 0; y < frameHeight; ++y)
            painter.fillRect(QRect(bar.x(), top + y, barWidth, 1),
                             colourOf(static_cast<int>(255.0 * (frameHeight - 1 - y) / std::max(1, frameHeight - 1) + 0.5)));
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        painter.setPen(QPen(kInk, 1));
        painter.setBrush(Qt::NoBrush);
        // Moved out by half a point, the one-point outline lies just outside the frame and covers
        // no cell.
        painter.drawRect(QRectF(frame).adjusted(-0.5, -0.5, 0.5, 0.5));
        painter.drawRect(QRectF(bar).adjusted(-0.5, -0.5, 0.5, 0.5));

        // Pixel axes: ticks at round numbers of pixels.
        auto step = [](int span) {
            // The first step that fits at most 8 times, in whole division: a span of 1242 gives 12
            // for 100 and 6 for 200, so ticks come every 200 pixels.
            for (const int nice : {10, 20, 50, 100, 200, 250, 500, 1000, 2000})
                if (span / nice <= 8) return nice;
            return 5000;
        };
        painter.setFont(labelFont);
        const QFontMetrics labels(labelFont);
        for (int u = 0; u <= width; u += step(width)) {
            const int x = left + u * scale;
            // QRect::bottom() is the last row inside the rectangle, so the tick starts one below
            // it.
            painter.drawLine(x, frame.bottom() + 1, x, frame.bottom() + 6);
            painter.drawText(QRect(x - 40, frame.bottom() + 7, 80, labels.height()), Qt::AlignHCenter, QString::number(u));
        }
        for (int v = 0; v <= height; v += step(height)) {
            const int y = top + v * scale;
            painter.drawLine(left - 6, y, left - 1, y);
            painter.drawText(QRect(0, y - labels.height() / 2, left - 9, labels.height()), Qt::AlignRight | Qt::AlignVCenter,
                             QString::number(v));
        }
        painter.setFont(titleFont);
        const QFontMetrics titles(titleFont);
        painter.drawText(QRect(left, frame.bottom() + 8 + labels.height(), frameWidth, titles.height() + 4),
                         Qt::AlignHCenter, "pixel column u (px)");
        // Upright text is drawn about a shifted and turned origin; save and restore keep the turn
        // from reaching what is painted next. The box is 40 points longer than the frame at both
        // ends, so the title has room beside a low frame.
        painter.save();
        painter.translate(14, top + frameHeight / 2);
        painter.rotate(-90);
        painter.drawText(QRect(-frameHeight / 2 - 40, -titles.height() / 2, frameHeight + 80, titles.height() + 2),
                         Qt::AlignCenter, "pixel row v (px)");
        painter.restore();

        // The bar's scale, and its title with the unit.
        painter.setFont(labelFont);
        // The labels 0, 2, 4, 6, 8 and 10 are per cent and hold for kTop = 0.10 alone; a change of
        // kTop has to be carried over to them and to the subtitle.
        for (int level = 0; level <= 5; ++level) {
            const int y = top + (frameHeight - 1) - level * (frameHeight - 1) / 5;
            painter.drawLine(bar.right() + 1, y, bar.right() + 5, y);
            painter.drawText(QRect(bar.right() + 8, y - labels.height() / 2, 60, labels.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             level == 5 ? QString("\u2265 10") : QString::number(level * 2));
        }
        painter.setFont(titleFont);
        painter.save();
        painter.translate(bar.right() + 58 + titles.height() / 2, top + frameHeight / 2);
        painter.rotate(90);
        painter.drawText(QRect(-frameHeight / 2 - 60, -titles.height() / 2, frameHeight + 120, titles.height() + 2),
                         Qt::AlignCenter, "relative depth error (%)");
        painter.restore();

        // Title, what is shown, and the note of what it pools.
        painter.setFont(font(17, true));
        painter.drawText(QRect(0, 6, sheetWidth, 26), Qt::AlignHCenter, "Relative depth error over the frame");
        painter.setPen(kNoteInk);
        painter.setFont(noteFont);
        painter.drawText(QRect(0, 32, sheetWidth, 22), Qt::AlignHCenter,
                         QString("|stereo depth \u2212 laser depth| / laser depth at the laser's pixels, mean per "
                                 "%1 \u00d7 %1 px cell; 10 % and above share the top colour")
                             .arg(cell));
        painter.drawText(QRect(left, frame.bottom() + axisBand, frameWidth, noteHeight + 4), Qt::TextWordWrap, note);
    }
    markPrintResolution(&sheet);
    const int k = kPixelsPerPoint;
    // The areas are handed out in pixels of the finished image: the frame's corner at (78, 66)
    // points is (156, 132).
    if (frameArea) *frameArea = cv::Rect(frame.x() * k, frame.y() * k, frame.width() * k, frame.height() * k);
    if (barArea) *barArea = cv::Rect(bar.x() * k, bar.y() * k, bar.width() * k, bar.height() * k);
    return sheet;
}

cv::Mat errorMapImage(const AccuracyPlotData& data, cv::Rect* frameArea, cv::Rect* barArea)
{
    // Three bytes a pixel without padding between pixels is the layout the CV_8UC3 view below
    // expects.
    const QImage rgb = errorMapSheet(data, frameArea, barArea).convertToFormat(QImage::Format_RGB888);
    cv::Mat picture;
    // The Mat is a view of the QImage's memory, with its row length passed on because QImage pads
    // rows to four bytes. cvtColor() writes into storage of its own, so the result outlives `rgb`;
    // the cast is needed as Mat takes a non-const pointer, though the data is just read.
    cv::cvtColor(cv::Mat(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.bits()), rgb.bytesPerLine()), picture,
                 cv::COLOR_RGB2BGR);
    return picture;
}

bool writeAccuracyPlots(const std::string& dir, const AccuracyPlotData& data, std::string* problem,
                        std::vector<std::string>* written)
{
    // savePng() appends, so text left from an earlier call has to go first.
    problem->clear();
    bool ok = true;
    std::vector<std::pair<const char*, QImage>> plots = {{ERROR_BY_DISTANCE_PNG, errorByDistance(data)},
                                                         {POSE_SERIES_PNG, poseSeries(data)}};
    // Without a summed error matrix there is no map to draw, and its absence does not count as a
    // failure.
    if (!data.errorSum.empty()) plots.push_back({ERROR_MAP_PNG, errorMapSheet(data, nullptr, nullptr)});
    for (const auto& [plot, image] : plots) {
        const std::string name = BatchRun::logName(plot, data.colour);
        // A structured binding cannot be captured by a lambda before C++20, so the image gets an
        // ordinary reference.
        const QImage& picture = image;
        // A plot that cannot be saved does not stop the others; the result is false if one failed,
        // while `written` still lists the ones that succeeded, by name without the directory.
        if (!savePng(dir + "/" + name,
                     [&picture](const std::string& path) { return picture.save(QString::fromStdString(path), "PNG"); },
                     problem))
            ok = false;
        else if (written)
            written->push_back(name);
    }
    return ok;
}
