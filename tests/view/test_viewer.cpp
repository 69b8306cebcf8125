// The 3-D viewer of the cloud store.  Needs an X display (run under xvfb-run).
#include "cloud/PclPointCloud.h"
#include "view/Display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x_windows.h"
#include "verbose_suite.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>


namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Clock = std::chrono::steady_clock;

// Generous limit for a window to come up on a loaded machine; the tests
// never measure how long anything takes.
using xwindows::kPatience;
using xwindows::countWindows;
using xwindows::waitForWindowCount;
using xwindows::findWindow;
using xwindows::closeWindowLikeTheUser;

// The points lie on one straight line in z = 0. What the tests use is their number: it is the
// figure they look for in the printed lines. A size of 0 gives an empty cloud, which one of the
// tests relies on.
Cloud::Ptr cloudOfSize(int n)
{
    Cloud::Ptr cloud(new Cloud);
    for (int i = 0; i < n; ++i) {
        pcl::PointXYZRGB p;
        p.x = 0.1f * i;
        p.y = 0.05f * i;
        p.z = 0;
        p.r = 255;
        // The cast keeps the low eight bits, so green repeats every 256 points: point 300 of the
        // 2000-point cloud gets 44.
        p.g = static_cast<std::uint8_t>(i);
        p.b = 0;
        cloud->push_back(p);
    }
    return cloud;
}

// The four values are a, b, c and d of ax + by + cz + d = 0, so this is the plane z = 0.
pcl::ModelCoefficients groundPlane()
{
    pcl::ModelCoefficients coeff;
    coeff.values = {0, 0, 1, 0};
    return coeff;
}

// Waits until the viewer thread has built its window: only then does the
// viewer accept a shape.
bool waitForViewer(PclPointCloud& store)
{
    const auto end = Clock::now() + kPatience;
    while (Clock::now() < end) {
        // The add gives 0 both when no viewer is ready and when the name is taken. The probe is
        // therefore removed as soon as it is accepted, which leaves the name free and the test
        // starting with no plane of its own.
        if (store.addPlaneToView(groundPlane(), "probe") == 1) {
            store.removePlaneFromView("probe");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int occurrences(const std::string& text, const std::string& what)
{
    // Matches do not overlap, since each search resumes behind the last match: "aa" is found twice
    // in "aaaa". `what` must not be empty, or the search would never move on.
    int count = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++count;
    return count;
}

// Captures standard output until take(); a test that stops early still
// releases the capture.
class StdoutCapture {
public:
    // GoogleTest allows one capture of standard output at a time, so one left open by a failed
    // assertion would break the next test that captures. It redirects the file descriptor, so
    // lines printed by the viewer's thread are caught as well.
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (!m_taken)
            testing::internal::GetCapturedStdout();
    }
    std::string take()
    {
        // The flag keeps the destructor from fetching a capture that has already ended. For the
        // same reason take() may be called only once per object.
        m_taken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool m_taken = false;
};

// A fatal failure in SetUp makes GoogleTest skip the test body, so without a display each of these
// tests fails with the message below instead of waiting for a window. Tests declared with plain
// TEST do not pass through here.
class Viewer : public testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0')
            << "the viewer tests need an X display: run them under xvfb-run";
        installDisplay();
    }
};

}  // namespace

TEST_F(Viewer, StartingTwiceKeepsOneWindowAndOneSetUp)
{
    const std::string title = "sorvel_viewer_twice";
    // The capture is declared outside the block that holds the store, so the line printed while
    // the store is destroyed still lands in it.
    StdoutCapture capture;
    {
        PclPointCloud store;
        store.setCloud(cloudOfSize(7), 0);
        EXPECT_EQ(store.startPclVisualizerThread(title), 0);
        ASSERT_TRUE(waitForViewer(store));
        ASSERT_TRUE(waitForWindowCount(title, 1));

        // The second cloud differs in size on purpose: a repeated set-up would print "simpleVis =
        // 3 pts" and break the exact comparison at the end.
        store.setCloud(cloudOfSize(3), 0);
        EXPECT_EQ(store.startPclVisualizerThread(title), 0);
        // Give a second window, were one made, the time of a few turns to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(countWindows(title), 1);
    }
    EXPECT_EQ(capture.take(), "simpleVis = 7 pts\n3D Viewer Closed\n");
    EXPECT_EQ(countWindows(title), 0);
}

TEST_F(Viewer, DestroyingARunningViewerEndsTheThreadBeforeReturning)
{
    const std::string title = "sorvel_viewer_destroy";
    // The store is held by pointer so that reset() picks the moment of destruction, and the output
    // can be read directly after it.
    auto store = std::make_unique<PclPointCloud>();
    StdoutCapture capture;
    store->startPclVisualizerThread(title);
    ASSERT_TRUE(waitForViewer(*store));
    store.reset();
    // The closing line is already there when the destructor returns.
    EXPECT_EQ(capture.take(), "simpleVis = 0 pts\n3D Viewer Closed\n");
    EXPECT_EQ(countWindows(title), 0);
}

TEST(NoViewer, StoreWhoseViewerNeverStartedPrintsNothing)
{
    StdoutCapture capture;
    {
        PclPointCloud store;
        store.setCloud(cloudOfSize(4), 0);
    }
    EXPECT_EQ(capture.take(), "");
}

TEST(NoViewer, CallsWithoutAViewerLeaveItAlone)
{
    PclPointCloud store;
    store.setCloud(cloudOfSize(5), 2);
    StdoutCapture capture;
    // Showing a slot prints its point count and returns 0 even with no viewer, while the plane
    // calls return 0 because they changed nothing.
    EXPECT_EQ(store.showPointCloud(2), 0);
    EXPECT_EQ(store.addPlaneToView(groundPlane(), "ground"), 0);
    EXPECT_EQ(store.removePlaneFromView("ground"), 0);
    EXPECT_EQ(store.removeAllObjects(), 0);
    EXPECT_EQ(capture.take(), "showPointCloud.5 points\n");
}

TEST_F(Viewer, ShowingASlotPrintsItsPointCount)
{
    PclPointCloud store;
    // The cloud goes into slot 4, so the set-up line, which counts slot 0, still reports 0 points.
    // Slot 5 is never filled and shows as 0 points without an error.
    store.setCloud(cloudOfSize(3), 4);
    StdoutCapture capture;
    store.startPclVisualizerThread("sorvel_viewer_show");
    ASSERT_TRUE(waitForViewer(store));
    EXPECT_EQ(store.showPointCloud(5), 0);
    EXPECT_EQ(store.showPointCloud(4), 0);
    EXPECT_EQ(store.stopPclVisualizerThread("sorvel_viewer_show"), 0);
    EXPECT_EQ(capture.take(),
              "simpleVis = 0 pts\nshowPointCloud.0 points\nshowPointCloud.3 points\n"
              "3D Viewer Closed\n");
}

namespace {

// A magenta patch of road ahead of the viewer's camera (the axes marker is
// red, green and blue only, so magenta pixels can only come from the cloud).
Cloud::Ptr magentaPatchAhead()
{
    Cloud::Ptr cloud(new Cloud);
    // 100 by 60 steps of 0.1 give 6000 points, with x from 5.0 to 14.9 and y from -3.0 to 2.9.
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 60; ++j) {
            pcl::PointXYZRGB p;
            p.x = 5.0f + 0.1f * i;
            p.y = -3.0f + 0.1f * j;
            p.z = 0.0f;
            p.r = 255;
            p.g = 0;
            p.b = 255;
            cloud->push_back(p);
        }
    return cloud;
}

// Magenta pixels the X server holds for the window titled `title`.
int magentaPixels(const std::string& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    // The count stays -1 until an image has been read, which keeps "could not look" apart from 0,
    // "looked and found no magenta". Both are below the caller's threshold, so its loop simply
    // tries again.
    int count = -1;
    const Window window = findWindow(display, DefaultRootWindow(display), title);
    XWindowAttributes attributes;
    if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) {
        XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        if (image != nullptr) {
            count = 0;
            for (int y = 0; y < image->height; ++y)
                for (int x = 0; x < image->width; ++x) {
                    const unsigned long pixel = XGetPixel(image, x, y);
                    // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
                    // A pixel of 0xFF00FF then gives 255, 0 and 255 and is counted; the limits of
                    // 200 and 60 leave room for slightly different shades.
                    const unsigned long r = (pixel & image->red_mask) >> 16;
                    const unsigned long g = (pixel & image->green_mask) >> 8;
                    const unsigned long b = pixel & image->blue_mask;
                    if (r > 200 && g < 60 && b > 200)
                        ++count;
                }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return count;
}

}  // namespace

TEST_F(Viewer, ShownCloudIsDrawnWithoutTouchingTheCamera)
{
    PclPointCloud store;
    store.setCloud(magentaPatchAhead(), 4);
    StdoutCapture capture;
    store.startPclVisualizerThread("sorvel_viewer_draw");
    ASSERT_TRUE(waitForViewer(store));
    ASSERT_EQ(store.showPointCloud(4), 0);
    // The window is drawn by the viewer's own turns; wait for one that shows
    // the patch, without any input that would move the camera.
    int drawn = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    // The assignment inside the condition keeps the last count, so the check after the loop
    // reports how many pixels were seen when time ran out.
    while (Clock::now() < end && (drawn = magentaPixels("sorvel_viewer_draw")) < 500)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(drawn, 500);
    EXPECT_EQ(store.stopPclVisualizerThread("sorvel_viewer_draw"), 0);
    // The text is not compared here; the call only ends the capture.
    capture.take();
}

TEST_F(Viewer, PlanesAreAddedAndRemovedByName)
{
    PclPointCloud store;
    StdoutCapture capture;
    store.startPclVisualizerThread("sorvel_viewer_planes");
    ASSERT_TRUE(waitForViewer(store));
    EXPECT_EQ(store.addPlaneToView(groundPlane(), "ground"), 1);
    EXPECT_EQ(store.addPlaneToView(groundPlane(), "ground"), 0);  // the id is taken
    EXPECT_EQ(store.removePlaneFromView("ground"), 1);
    EXPECT_EQ(store.removePlaneFromView("ground"), 0);
    EXPECT_EQ(store.addPlaneToView(groundPlane(), "a"), 1);
    EXPECT_EQ(store.addPlaneToView(groundPlane(), "b"), 1);
    // Clearing returns 1 when a viewer did the work. That "a" can no longer be removed afterwards
    // shows the planes are really gone.
    EXPECT_EQ(store.removeAllObjects(), 1);
    EXPECT_EQ(store.removePlaneFromView("a"), 0);
    store.stopPclVisualizerThread("sorvel_viewer_planes");
    capture.take();
}

TEST_F(Viewer, ManyCallsWhileTheViewerSpinsAllComplete)
{
    const int rounds = 20;
    PclPointCloud store;
    store.setCloud(cloudOfSize(2000), 0);
    store.setCloud(cloudOfSize(10), 1);
    StdoutCapture capture;
    store.startPclVisualizerThread("sorvel_viewer_busy");
    ASSERT_TRUE(waitForViewer(store));
    int added = 0, removed = 0;
    // Even rounds show slot 0 with its 2000 points, odd rounds slot 1. Slot 1 is refilled at the
    // end of every round, so round 1 shows 0 points, round 3 shows 2 and round 19 shows 18. None
    // of these can be mistaken for 2000, which must therefore appear exactly 10 times.
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(store.showPointCloud(i % 2), 0);
        // The sums reach 20 only if every add found the name free, and so only if every remove
        // before it had taken effect.
        added += store.addPlaneToView(groundPlane(), "plane");
        removed += store.removePlaneFromView("plane");
        store.setCloud(cloudOfSize(i), 1);  // the GUI thread keeps writing slots meanwhile
    }
    store.removeAllObjects();
    // The store outlives the capture here, so the viewer is stopped explicitly to get the closing
    // line into the captured text.
    EXPECT_EQ(store.stopPclVisualizerThread("sorvel_viewer_busy"), 0);
    const std::string out = capture.take();
    EXPECT_EQ(added, rounds);
    EXPECT_EQ(removed, rounds);
    EXPECT_EQ(occurrences(out, "showPointCloud.2000 points\n"), rounds / 2);
    EXPECT_EQ(occurrences(out, "showPointCloud."), rounds);
    EXPECT_EQ(occurrences(out, "3D Viewer Closed\n"), 1);
}

TEST_F(Viewer, StoppedViewerIsNotStartedAgain)
{
    const std::string title = "sorvel_viewer_stop";
    StdoutCapture capture;
    {
        PclPointCloud store;
        store.startPclVisualizerThread(title);
        ASSERT_TRUE(waitForViewer(store));
        EXPECT_EQ(store.stopPclVisualizerThread(title), 0);
        EXPECT_EQ(countWindows(title), 0);
        // The first stop returns 0 and a second one -1, as there is nothing left to stop. Starting
        // again returns 0 as well, so only the refused plane and the single set-up line below show
        // that no new viewer came up.
        EXPECT_EQ(store.stopPclVisualizerThread(title), -1);
        EXPECT_EQ(store.startPclVisualizerThread(title), 0);
        EXPECT_EQ(store.addPlaneToView(groundPlane(), "p"), 0);
    }
    EXPECT_EQ(capture.take(), "simpleVis = 0 pts\n3D Viewer Closed\n");
}

// A window the user closed comes back, one at a time, with the next cloud or
// the next start; the planes handed over meanwhile come back with it.
TEST_F(Viewer, WindowClosedByTheUserComesBack)
{
    struct Case {
        const char* title;
        bool byStart;  // brought back by starting again, or by the next cloud
    };
    const Case cases[] = {{"sorvel_viewer_back_cloud", false}, {"sorvel_viewer_back_start", true}};
    for (const Case& c : cases) {
        // Both cases run through the same assertions; the trace adds the title to a failure
        // message and so tells which one failed.
        SCOPED_TRACE(c.title);
        StdoutCapture capture;
        {
            PclPointCloud store;
            store.setCloud(cloudOfSize(6), 0);
            store.startPclVisualizerThread(c.title);
            ASSERT_TRUE(waitForViewer(store));
            ASSERT_TRUE(waitForWindowCount(c.title, 1));
            ASSERT_TRUE(closeWindowLikeTheUser(c.title));
            ASSERT_TRUE(waitForWindowCount(c.title, 0));

            // Closed, the viewer still takes work, and opens no window for a plane.
            EXPECT_EQ(store.addPlaneToView(groundPlane(), "after"), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(countWindows(c.title), 0);

            if (c.byStart)
                EXPECT_EQ(store.startPclVisualizerThread(c.title), 0);
            else
                EXPECT_EQ(store.showPointCloud(0), 0);
            EXPECT_TRUE(waitForWindowCount(c.title, 1));
            // A result of 0 means the name is taken: the plane accepted while no window was open
            // has been kept. Removing it next must then succeed.
            EXPECT_EQ(store.addPlaneToView(groundPlane(), "after"), 0);  // still there
            EXPECT_EQ(store.removePlaneFromView("after"), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(countWindows(c.title), 1);
        }
        // Each window that is built prints a set-up line with the 6 points of slot 0, hence two of
        // them. When a cloud brings the window back, its own line comes before the second set-up.
        // The closing line appears once, for the end of the store and not for the user's click.
        const std::string expected = c.byStart
            ? "simpleVis = 6 pts\nsimpleVis = 6 pts\n3D Viewer Closed\n"
            : "simpleVis = 6 pts\nshowPointCloud.6 points\nsimpleVis = 6 pts\n3D Viewer Closed\n";
        EXPECT_EQ(capture.take(), expected);
        EXPECT_EQ(countWindows(c.title), 0);
    }
}

TEST_F(Viewer, StopBeforeStartKeepsTheViewerOff)
{
    StdoutCapture capture;
    {
        PclPointCloud store;
        // Stopping a viewer that never ran returns -1 but still counts: the start after it returns
        // 0 and yet prints nothing and takes no plane.
        EXPECT_EQ(store.stopPclVisualizerThread("sorvel_viewer_never"), -1);
        EXPECT_EQ(store.startPclVisualizerThread("sorvel_viewer_never"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(store.addPlaneToView(groundPlane(), "p"), 0);
    }
    EXPECT_EQ(capture.take(), "");
}

TEST(ViewerWithoutDisplay, IsNotStarted)
{
    const char* display = std::getenv("DISPLAY");
    // The value is copied because the pointer from getenv may no longer be valid once the variable
    // is unset.
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    StdoutCapture capture;
    {
        PclPointCloud store;
        EXPECT_EQ(store.startPclVisualizerThread("sorvel_viewer_nodisplay"), -1);
        EXPECT_EQ(store.showPointCloud(0), 0);
    }
    const std::string out = capture.take();
    // The variable is put back before the last check, since other tests in the same process need
    // it.
    if (!saved.empty())
        setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(out, "3D viewer not started: no display\nshowPointCloud.0 points\n");
}
