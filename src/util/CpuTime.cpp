/*
 * Measures the wall-clock time between start and stop and formats it. stop splits the interval
 * into hours, minutes and seconds, which the text methods and getters read, so they show the
 * latest stop. The stop that takes a text also appends a line to the log file.
 */
#include "util/CpuTime.h"

#include "util/Say.h"

#include <cmath>
#include <cstdio>
#include <utility>

CpuTime::CpuTime() : CpuTime(std::string())
{
}

CpuTime::CpuTime(std::string logFile)
    : m_logFile(std::move(logFile)), m_timeSt{0, 0}, m_timeEnd{0, 0}, m_hh(0), m_mm(0), m_ss(0.0)
{
}

CpuTime::~CpuTime() = default;

timeval CpuTime::now() const
{
    timeval tv{0, 0};
    gettimeofday(&tv, nullptr);
    return tv;
}

void CpuTime::start()
{
    m_timeSt = now();
}

void CpuTime::stop()
{
    m_timeEnd = now();
    // The microsecond part may be negative: from 10.9 s to 12.1 s it is 2 - 0.8 = 1.2.
    const double elapsed = static_cast<double>(m_timeEnd.tv_sec - m_timeSt.tv_sec)
                         + static_cast<double>(m_timeEnd.tv_usec - m_timeSt.tv_usec) * 1e-6;
    // Truncation toward zero; a wide integer keeps the conversion defined for
    // any interval a clock can produce.
    const long long whole = static_cast<long long>(elapsed);
    m_hh = static_cast<int>(whole / 3600);
    m_mm = static_cast<int>((whole % 3600) / 60);
    // Seconds keep their fraction: 3725.5 s becomes 1, 2 and 5.5.
    m_ss = elapsed - (static_cast<double>(m_hh) * 3600.0 + m_mm * 60.0);
}

int CpuTime::stop(std::string logInfo)
{
    // Taken before the log is opened, so the interval excludes file work and is stored even when
    // -1 is returned.
    stop();
    FILE* log = m_logFile.empty() ? nullptr : std::fopen(m_logFile.c_str(), "a");
    if (log == nullptr) {
        say("Error writing CpuTime info\n");
        return -1;
    }
    const std::string text = getText();
    std::fprintf(log, "%s %s\n", logInfo.c_str(), text.c_str());
    std::fclose(log);
    return 0;
}

std::string CpuTime::getText() const
{
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%.6f", m_hh, m_mm, m_ss);
    return buffer;
}

std::string CpuTime::getReadableText() const
{
    const double seconds = m_hh * 3600.0 + m_mm * 60.0 + m_ss;
    char buffer[64];
    // Under a minute (or a clock that went backwards) to the hundredth;
    // beyond, whole seconds or whole minutes.
    if (seconds < 59.995) {
        std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
        return buffer;
    }
    // Rounding before splitting turns 119.7 s into "2 min 00 s", never "1 min 60 s".
    const long long whole = std::llround(seconds);
    if (whole < 3600)
        std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", whole / 60, whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld h %02lld min", whole / 3600, (whole / 60) % 60);
    return buffer;
}

int CpuTime::getHh() const
{
    return m_hh;
}

int CpuTime::getMm() const
{
    return m_mm;
}

double CpuTime::getSs() const
{
    return m_ss;
}
