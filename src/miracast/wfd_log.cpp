/*
 * Writes a Wi-Fi Display session's lines through one LogBudget, which start() resets for each
 * source. Text from the source goes through log_text, which reports how many input bytes it
 * showed. received() charges that to the current message and counts the rest, and message_done()
 * reports and resets those counts; end() does this too before it closes the budget.
 */
#include "miracast/wfd_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "config/config_file.h"

void WfdSessionLog::start(const char* ip)
{
    budget_ = LogBudget(std::string("wfd source ") + ip, kBurstLines);
    shown_ = 0;
    not_shown_ = 0;
}

void WfdSessionLog::end()
{
    message_done();
    budget_.end();
}

void WfdSessionLog::line(const char* fmt, ...)
{
    char text[kLineMax * 4 + 1];
    va_list args;
    va_start(args, fmt);
    int length = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the full length even when it cut the text, so the view is held to what the
    // buffer actually holds.
    std::string_view view(text, std::min(static_cast<size_t>(length), sizeof text - 1));
    if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
    size_t shown = 0;
    std::string out = log_text(view, kLineMax, &shown);
    LOG_WITHIN(budget_, INFO) << out << (shown < view.size() ? " ..." : "");
}

void WfdSessionLog::received(const char* label, std::string_view text, bool repeat)
{
    if (text.empty()) return;
    size_t shown = 0;
    std::string out = log_text(text, kShownPerMessage - shown_, &shown);
    // Once nothing more fits (not even one escape), the message shows no more.
    shown_ = shown > 0 ? shown_ + out.size() : kShownPerMessage;
    // A repeat adds nothing here, since its bytes were counted when they first arrived.
    if (!repeat) not_shown_ += text.size() - shown;
    if (shown > 0) LOG_WITHIN(budget_, INFO) << label << out;
}

void WfdSessionLog::message_done()
{
    if (not_shown_ > 0) LOG_WITHIN(budget_, INFO) << "INCOMING: " << not_shown_ << " more bytes not logged";
    shown_ = 0;
    not_shown_ = 0;
}

void WfdSessionLog::sent(std::string_view text)
{
    LOG_WITHIN(budget_, INFO) << "OUTGOING:" << log_text(text);
}
