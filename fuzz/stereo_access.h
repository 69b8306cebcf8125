// Reaches the calibration readers of Stereo that only its own operations call.
#ifndef SORVEL_FUZZ_STEREO_ACCESS_H
#define SORVEL_FUZZ_STEREO_ACCESS_H

#include "Stereo.h"

// Static forwarders that call a calibration reader on the caller's Stereo and return its result
// unchanged. The caller owns both the Stereo and the record to fill, and nothing is kept here.
class StereoTestAccess {
public:
    static int readSorvel(Stereo& s, const std::string& file, Stereo::t_CalibParams* calib)
    {
        return s.readSorvelStereoCalibFiles(file, calib);
    }
    static int readPavin(Stereo& s, const std::string& file, Stereo::t_CalibParams* calib)
    {
        return s.readPavinStereoFile(file, calib);
    }
    static int loadCalib(Stereo& s, const std::string& file, Stereo::t_CalibParams* calib)
    {
        return s.LoadCalibParams(file.c_str(), calib);
    }
};

#endif
