/*
 * Gathers usage call by call and picks an evenly spread series from it. note_usage updates peaks,
 * last point and thinned points; usage_series then reads them, so calls must be noted in ascending
 * line order.
 */
#include "usage.h"

#include <cstdio>

namespace vmlog {

void note_usage(Usage& usage, const UsagePoint& now) {
    // A strict comparison keeps the line where a peak was first reached.
    if (now.inUse > usage.peakInUse.inUse) usage.peakInUse = now;
    if (now.committed > usage.peakCommitted.committed) usage.peakCommitted = now;
    usage.last = now;
    if (now.line < usage.nextLine) return;
    usage.points.push_back(now);
    if (usage.points.size() >= 2 * Usage::kKeptPoints) {
        std::size_t kept = 0;
        // Keeping odd indexes retains the newest point: 128 become 64.
        for (std::size_t i = 1; i < usage.points.size(); i += 2) usage.points[kept++] = usage.points[i];
        usage.points.resize(kept);
        usage.stride *= 2;
    }
    usage.nextLine = (now.line / usage.stride + 1) * usage.stride;
}

std::vector<UsagePoint> usage_series(const Usage& usage, int count) {
    std::vector<UsagePoint> out;
    const int end = usage.last.line;
    if (end == 0 || count <= 0) return out;
    for (int i = 1; i < count; ++i) {
        // Rounds up, in 64 bits so the product can't overflow.
        const std::int64_t target = (static_cast<std::int64_t>(end) * i + count - 1) / count;
        const UsagePoint* nearest = nullptr;
        for (const UsagePoint& p : usage.points) {
            const std::int64_t off = p.line > target ? p.line - target : target - p.line;
            if (nearest == nullptr ||
                off < (nearest->line > target ? nearest->line - target : target - nearest->line))
                nearest = &p;
        }
        // Skips repeats and the end point, which is added once below.
        if (nearest != nullptr && nearest->line < end && (out.empty() || out.back().line < nearest->line))
            out.push_back(*nearest);
    }
    out.push_back(usage.last);
    return out;
}

std::string free_share_text(const UsagePoint& point) {
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", free_share(point));
    return text;
}

double free_share(const UsagePoint& point) {
    // Avoids dividing by zero and unsigned wraparound when more is in use than committed.
    if (point.committed == 0 || point.inUse >= point.committed) return 0;
    return static_cast<double>(point.committed - point.inUse) / static_cast<double>(point.committed);
}

}  // namespace vmlog
