// The 3-D viewer's thread: the window (made again after the user closed it)
// that shows the scene a cloud store hands over.  The store keeps the scene;
// everything that draws is here.
#include "view/CloudViewer.h"

#include "view/LibraryWarnings.h"
#include "cloud/PclPointCloud.h"
#include "util/Say.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkNew.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

using Visualizer = pcl::visualization::PCLVisualizer;
using CloudPtr = PclPointCloud::CloudPtr;

namespace {

// The user closed the viewer's window (its close button): the visualizer
// has stopped, and the window is still to be taken off the display.
bool userClosedWindow(pcl::visualization::PCLVisualizer& viewer)
{
    vtkRenderWindowInteractor* interactor = viewer.getRenderWindow()->GetInteractor();
    return viewer.wasStopped() || interactor == nullptr || interactor->GetDone();
}

// Takes a viewer's window off the display and releases it.  Its interactor
// is ended and left to process that once, or the window would stay on the
// display and registered with the X event loop.  Viewer thread only.
void closeWindow(std::shared_ptr<pcl::visualization::PCLVisualizer>& viewer)
{
    if (!viewer)
        return;
    vtkRenderWindowInteractor* interactor = viewer->getRenderWindow()->GetInteractor();
    if (interactor != nullptr && !interactor->GetDone()) {
        interactor->TerminateApp();
        interactor->ProcessEvents();
    }
    viewer.reset();
}

// Replaces the viewer's cloud "original" by `cloud`, coloured by its rgb
// field.  Replaced rather than updated in place: the visualizer's update
// casts the cloud's mapper to a type it does not have.
void replaceShownCloud(pcl::visualization::PCLVisualizer& viewer,
                       const pcl::PointCloud<pcl::PointXYZRGB>::ConstPtr& cloud)
{
    pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> rgb(cloud);
    viewer.removePointCloud("original", 0);
    viewer.addPointCloud<pcl::PointXYZRGB>(cloud, rgb, "original", 0);
    viewer.setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 2.0,
                                            "original");
    // The clipping range still fits the previous cloud (an empty one at
    // start): without a reset the new points stay invisible until the user
    // moves the camera.
    vtkRendererCollection* renderers = viewer.getRendererCollection();
    renderers->InitTraversal();
    while (vtkRenderer* renderer = renderers->GetNextItem())
        renderer->ResetCameraClippingRange();
}

// Brings the planes drawn in a window (`drawn`) to those of the scene.
void syncPlanes(pcl::visualization::PCLVisualizer& viewer,
                const std::map<std::string, pcl::ModelCoefficients>& scene,
                std::map<std::string, pcl::ModelCoefficients>& drawn)
{
    for (auto it = drawn.begin(); it != drawn.end();) {
        const auto wanted = scene.find(it->first);
        if (wanted == scene.end() || wanted->second.values != it->second.values) {
            viewer.removeShape(it->first, 0);
            it = drawn.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& plane : scene) {
        if (drawn.count(plane.first) == 0 && viewer.addPlane(plane.second, plane.first, 0))
            drawn.insert(plane);
    }
}

// A connection of the viewer thread's own to the X display, held while the
// thread runs: without it, closing the last window may leave the program
// without a connection, upon which the X server resets and refuses the next
// window for a while.  Defined at the end of this file, away from the macros
// of the X headers.
void* holdDisplayConnection();
void releaseDisplayConnection(void* display);
// Where a window of the display stands: the top-left corner of its frame
// (the window manager's decoration, if any) on the screen, and the size of
// the window inside it; false when the display does not say.
bool windowPlace(void* display, unsigned long window, int* x, int* y, int* width, int* height);

}  // namespace

// The store's friend on the viewer thread.
class PclViewerThread {
public:
    static void run(PclPointCloud& store, std::string windowName, CloudPtr firstCloud);

private:
    static std::shared_ptr<Visualizer> simpleVis(PclPointCloud& store, const CloudPtr& cloud,
                                                 const std::string& windowName);
    static void keepPlace(PclPointCloud& store, Visualizer& viewer);
    static void drawOverlay(Visualizer& viewer, const PclPointCloud::NormalsOverlay& overlay);
};

// Body of the viewer thread: owns the window (and a new one after the user
// closed it) and keeps it up to date with the scene callers hand over.
void PclViewerThread::run(PclPointCloud& store, std::string windowName, CloudPtr firstCloud)
{
    keepLibraryDeprecationsOffStderr();
    std::shared_ptr<Visualizer> viewer;
    CloudPtr shown = firstCloud;  // the cloud the window shows, or would show
    std::map<std::string, pcl::ModelCoefficients> planes;  // the scene's planes
    std::map<std::string, pcl::ModelCoefficients> drawn;   // those in the window
    void* display = holdDisplayConnection();
    try {
        viewer = simpleVis(store, shown, windowName);
        viewer->getRenderWindow()->Render();
        store.viewerBuilt();
        while (!store.m_stopVisualizer) {
            if (viewer && userClosedWindow(*viewer)) {
                keepPlace(store, *viewer);
                closeWindow(viewer);
                drawn.clear();
            }

            PclPointCloud::SceneUpdate update = store.takeSceneUpdate();
            if (store.m_stopVisualizer)
                break;
            if (update.planesChanged)
                planes = std::move(update.planes);
            bool changed = update.planesChanged;
            if (update.cloud) {
                CloudPtr previous = shown;
                shown = update.cloud;
                if (viewer)
                    replaceShownCloud(*viewer, shown);
                changed = true;
                // Once the window no longer holds it, the old cloud's memory
                // serves the next hand-over.
                if (previous.use_count() == 1)
                    store.recycleCloud(std::move(previous));
            }
            if (!viewer && (update.reopen || update.cloud)) {
                viewer = simpleVis(store, shown, windowName);
                changed = true;
            }
            if (viewer)
                syncPlanes(*viewer, planes, drawn);

            for (auto& task : update.tasks) {
                try {
                    if (viewer) {
                        drawOverlay(*viewer, task->overlay);
                        task->result = 0;
                    }
                } catch (const std::exception& e) {
                    explain("3D viewer error: %s\n", e.what());
                }
                changed = changed || viewer;
            }
            store.answerTasks(update.tasks);

            if (viewer) {
                if (changed)
                    viewer->getRenderWindow()->Render();
                // The window's own events: mouse, keys, exposure, closing.
                vtkRenderWindowInteractor* interactor = viewer->getRenderWindow()->GetInteractor();
                if (interactor != nullptr)
                    interactor->ProcessEvents();
            }
        }
    } catch (const std::exception& e) {
        explain("3D viewer error: %s\n", e.what());
    }
    store.viewerEnded();

    // The render window belongs to this thread and is closed here.
    if (viewer)
        keepPlace(store, *viewer);
    closeWindow(viewer);
    releaseDisplayConnection(display);
    say("3D Viewer Closed\n");
}

std::shared_ptr<Visualizer> PclViewerThread::simpleVis(PclPointCloud& store, const CloudPtr& cloud,
                                                       const std::string& windowName)
{
    // The window is given its place before it first shows: moved after, it
    // would flash in the corner of the screen first. (Its size it takes at
    // the first drawing.)
    auto viewer = std::make_shared<Visualizer>(windowName, false);
    int x = 0, y = 0, width = 0, height = 0;
    if (store.viewerPlace(&x, &y, &width, &height)) {
        viewer->setPosition(x, y);
        viewer->setSize(width, height);
    }
    viewer->createInteractor();
    // The visualizer's interactor draws the whole scene again on a repeating
    // timer, every few seconds, whether anything changed or not: its timer
    // events go no further (this thread draws when the scene changes, the
    // interactor on the user's mouse and keys and on exposure).
    vtkNew<vtkCallbackCommand> quietTimer;
    quietTimer->SetCallback([](vtkObject*, unsigned long, void* command, void*) {
        static_cast<vtkCallbackCommand*>(command)->AbortFlagOn();
    });
    quietTimer->SetClientData(quietTimer.GetPointer());
    viewer->getRenderWindow()->GetInteractor()->AddObserver(vtkCommand::TimerEvent, quietTimer, 1.0f);
    vtkNew<vtkCallbackCommand> countRender;
    countRender->SetCallback([](vtkObject*, unsigned long, void* renders, void*) {
        ++*static_cast<std::atomic<long>*>(renders);
    });
    countRender->SetClientData(&store.m_viewerRenders);
    viewer->getRenderWindow()->AddObserver(vtkCommand::StartEvent, countRender);
    viewer->setBackgroundColor(0, 0, 0);
    pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> rgb(cloud);
    chatter("simpleVis = %d pts\n", static_cast<int>(cloud->size()));
    viewer->addPointCloud<pcl::PointXYZRGB>(cloud, rgb, "original", 0);
    viewer->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 2.0,
                                             "original");
    viewer->addCoordinateSystem(1.0, 0.0f, 0.0f, 0.0f, "reference", 0);
    viewer->setCameraPosition(-10, 0, 5, 8, 0, 0, 3, 0, 0);
    return viewer;
}

void PclViewerThread::keepPlace(PclPointCloud& store, Visualizer& viewer)
{
    vtkRenderWindow* window = viewer.getRenderWindow();
    int x = 0, y = 0, width = 0, height = 0;
    if (!windowPlace(window->GetGenericDisplayId(), reinterpret_cast<unsigned long>(window->GetGenericWindowId()),
                     &x, &y, &width, &height))
        return;
    store.keepViewerPlace(x, y, width, height);
}

// Draws a normals overlay the store handed over (see PclPointCloud::NormalsOverlay).
void PclViewerThread::drawOverlay(Visualizer& viewer, const PclPointCloud::NormalsOverlay& overlay)
{
    viewer.removePointCloud("normals", 0);
    if (overlay.region) {
        viewer.removePointCloud("xyznormals", 0);
        viewer.removePointCloud("curvatures", 0);
        if (overlay.points->empty())
            return;
    }
    viewer.addPointCloudNormals<pcl::PointXYZRGB, pcl::Normal>(overlay.points, overlay.normals, overlay.every,
                                                               0.05, "normals", 0);
    if (overlay.region) {
        pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> rgb(overlay.points);
        viewer.addPointCloud<pcl::PointXYZRGB>(overlay.points, rgb, "xyznormals", 0);
    }
}

void installCloudViewer()
{
    PclPointCloud::setViewerLoop(&PclViewerThread::run);
}

#include <X11/Xlib.h>

namespace {

void* holdDisplayConnection()
{
    return XOpenDisplay(nullptr);
}

void releaseDisplayConnection(void* display)
{
    if (display != nullptr)
        XCloseDisplay(static_cast<Display*>(display));
}

bool windowPlace(void* displayId, unsigned long window, int* x, int* y, int* width, int* height)
{
    auto* display = static_cast<Display*>(displayId);
    XWindowAttributes attributes;
    if (display == nullptr || window == 0 || XGetWindowAttributes(display, window, &attributes) == 0)
        return false;
    *width = attributes.width;
    *height = attributes.height;
    // The frame is the last window below the root on the way up.
    Window frame = window, root = 0, parent = 0;
    for (;;) {
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, frame, &root, &parent, &children, &count) == 0)
            return false;
        if (children != nullptr)
            XFree(children);
        if (parent == root || parent == 0)
            break;
        frame = parent;
    }
    Window child = 0;
    return XTranslateCoordinates(display, frame, root, 0, 0, x, y, &child) != 0;
}

}  // namespace
