#ifndef SORVEL_CPUTIME_H
#define SORVEL_CPUTIME_H

#include <sys/time.h>

#include <string>

// Wall-clock stopwatch with microsecond resolution. The last measured
// interval is split into whole hours, whole minutes (0..59) and the remaining
// seconds with their fraction; getText() renders it as "%02d:%02d:%.6f".
// A new stopwatch reads 00:00:0.000000 until its first stop().
class CpuTime
{
public:
    CpuTime();
    explicit CpuTime(std::string logFile);
    virtual ~CpuTime();

    void start();
    void stop();
    // stop(), then appends "<logInfo> <time text>\n" to the log file.
    // Returns 0, or -1 (with a message) when the file cannot be opened.
    int stop(std::string logInfo);

    std::string getText() const;
    // The same interval as a person reads it: "1.57 s", "1 min 02 s",
    // "2 h 05 min". getText() stays the log files' format.
    std::string getReadableText() const;
    int getHh() const;
    int getMm() const;
    double getSs() const;

protected:
    // Time of day read by start() and stop().
    virtual timeval now() const;

private:
    std::string m_logFile;
    timeval m_timeSt;
    timeval m_timeEnd;
    int m_hh;
    int m_mm;
    double m_ss;
};

#endif
