// "Dataset preset" beside the matcher's controls: fills them with the
// settings made for the dataset's rectified rig, the disparity range taken
// from the rig of the recording open.
#include "SorvelForm.h"

#include <algorithm>

#include <QPushButton>
#include <QSpinBox>

#include "stereo/MatcherPreset.h"
#include "util/Say.h"

void SorvelForm::setUpPreset()
{
    m_btnPreset = addGroupButton(widget.groupBox_2, "Dataset preset", "btnDatasetPreset");
    m_btnPreset->setToolTip("Semi-global matching set for the dataset's rectified rig: disparities from 0 to "
                            "about 3 m on the rig of the recording open, window 5, the 3-way mode");
    connect(m_btnPreset, &QPushButton::clicked, this, &SorvelForm::fillDatasetPreset);
}

void SorvelForm::fillDatasetPreset()
{
    std::string root, category, recording;
    if (!currentRecording(&root, &category, &recording)) {
        say("Dataset preset: no recording is selected; the disparity range comes from its rig\n");
        return;
    }
    const std::string recordingDir = root + "/" + category + "/" + recording;
    // The rig of the pair the recording was opened with.
    const bool colour = m_stereo.colourPair();
    const std::string left = formatted("%s/%s/data/%010d.png", recordingDir.c_str(), Stereo::leftCameraDir(colour),
                                       widget.spinFrame->value());
    double focal = 0, baseline = 0;
    if (const std::string why = rigOfFrame(recordingDir, left, colour, &focal, &baseline); !why.empty()) {
        say("Dataset preset: %s; the controls are left as they are\n", why.c_str());
        return;
    }
    BatchRun::Settings s;
    applyDatasetPreset(focal, baseline, &s);
    // The preset's penalties may lie beyond the boxes' usual range.
    for (QSpinBox* box : {widget.spinSGMp1, widget.spinSGMp2})
        box->setMaximum(std::max(box->maximum(), s.p2));
    const std::pair<QSpinBox*, int> values[] = {
        {widget.spinMinDisp, s.minDisp},     {widget.spinDisp, s.nDisp},          {widget.spinSAD, s.sadWind},
        {widget.spinSGMp1, s.p1},            {widget.spinSGMp2, s.p2},            {widget.spinPreFiltCap, s.preFiltCap},
        {widget.spinUnique, s.uniqueness},   {widget.spinSpeckWind, s.speckleWind},
        {widget.spinSpeckRange, s.speckleRange}, {widget.spinDisp12MaxDiff, s.disp12MaxDiff}};
    m_threeWay = true;
    widget.chkSGM->setChecked(true);
    for (const auto& [box, value] : values) box->setValue(value);
    say("%s\n", presetDescription(focal, baseline, s).c_str());
}
