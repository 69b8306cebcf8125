#ifndef SORVEL_BATCHCOMMAND_H
#define SORVEL_BATCHCOMMAND_H

#include <functional>
#include <string>
#include <vector>

struct AccuracyPlotData;

// The command line of sorvel-batch: the batch run without a display.
// Usage on stdout with --help; argument errors as one line on stderr;
// progress on stderr (a bar on a terminal, plain lines otherwise). Returns
// the exit status: 0 every frame stored, 1 a run that failed, stopped or
// left frames unstored, 2 bad arguments.
int runSorvelBatch(int argc, const char* const* argv);

// The command line of sorvel-eval: the stereo chain over the same scopes,
// measured against the recordings' laser scans. Returns the exit status: 0
// every frame measured, 1 frames skipped or the run stopped, 2 bad arguments.
// `drawPlots`, when given, draws the run's plots into the scan root, with
// the names of the files it wrote in *written; false with the reason when it
// cannot.
int runSorvelEval(int argc, const char* const* argv,
                  const std::function<bool(const std::string& dir, const AccuracyPlotData& data,
                                           std::string* problem, std::vector<std::string>* written)>&
                      drawPlots = {});

#endif  // SORVEL_BATCHCOMMAND_H
