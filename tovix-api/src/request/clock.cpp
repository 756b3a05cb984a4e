/*
 * Reads HTTP dates strictly and turns them into a clock offset for request signatures.
 * parse_http_date gives the text to three parsers, one per date form, and each walks it with its
 * own Cursor and passes the fields to to_epoch, which checks ranges and weekday before it counts
 * seconds. clock_offset_from_date subtracts local time from the result, and signing_timestamp
 * later adds that offset back to local time. Text that does not fit gives no value, never a partly
 * read date.
 */
#include "tovix-api/src/request/clock.h"

#include <array>
#include <chrono>
#include <string>

namespace tovix::api {

namespace {

// The position in these tables is the value one_of returns, so months count from 0 and weekdays
// from Monday as 0. to_epoch relies on both, so the order must not change.
constexpr std::array<std::string_view, 12> s_months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
constexpr std::array<std::string_view, 7> s_days { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
constexpr std::array<std::string_view, 7> s_long_days { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };

// Reads a text from left to right by cutting matched parts off the front of the view. A failed
// literal or digits call cuts nothing, which lets one_of try one name after another at the same
// place.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : m_text(text)
    {
    }

    bool literal(std::string_view expected)
    {
        if (!m_text.starts_with(expected))
            return false;
        m_text.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` digits (a leading space allowed in place of a digit when `space_pad`).
    std::optional<int> digits(size_t count, bool space_pad = false)
    {
        if (m_text.size() < count)
            return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = m_text[i];
            // The space counts as a leading zero, so " 6" reads as 6.
            if (space_pad && i == 0 && c == ' ')
                continue;
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        m_text.remove_prefix(count);
        return value;
    }

    template<size_t N>
    std::optional<int> one_of(std::array<std::string_view, N> const& names)
    {
        for (size_t i = 0; i < N; ++i)
            if (literal(names[i]))
                return static_cast<int>(i);
        return std::nullopt;
    }

    bool done() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the very end of a year. January and
    // February therefore belong to the year before.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 6 November it is (153 * 8 + 2) / 5 + 6 - 1 = 250.
    // Adding -3 to the unsigned month wraps round to the intended m - 3.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves day 0 from 1 March of year 0 to
    // 1970-01-01. For 6 November 1994, era is 4 and doe 144155, which gives 9075.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> to_epoch(int year, int month, int day, int hour, int minute, int second, int weekday)
{
    static constexpr int lengths[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // Month counts from 0 here. The lower bounds of hour, minute and second need no test because
    // Cursor::digits cannot return a negative number. Second 60 is let through for leap seconds.
    if (month < 0 || month > 11 || day < 1 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    int length = lengths[month] + (month == 1 && leap(year) ? 1 : 0);
    if (day > length)
        return std::nullopt;
    int64_t days = days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
    // 1970-01-01 was a Thursday (index 3 with Monday first).
    if ((((days % 7) + 7 + 3) % 7) != weekday)
        return std::nullopt;
    // A leap second counts as second 59, so 23:59:60 does not run into the next day.
    int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59);
    if (seconds < 0)
        return std::nullopt;
    return seconds;
}

std::optional<int64_t> imf_fixdate(std::string_view text)
{
    // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c(text);
    auto weekday = c.one_of(s_days);
    if (!weekday || !c.literal(", "))
        return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal(" "))
        return std::nullopt;
    auto month = c.one_of(s_months);
    if (!month || !c.literal(" "))
        return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.literal(" "))
        return std::nullopt;
    auto hour = c.digits(2);
    if (!hour || !c.literal(":"))
        return std::nullopt;
    auto minute = c.digits(2);
    if (!minute || !c.literal(":"))
        return std::nullopt;
    auto second = c.digits(2);
    if (!second || !c.literal(" GMT") || !c.done())
        return std::nullopt;
    return to_epoch(*year, *month, *day, *hour, *minute, *second, *weekday);
}

std::optional<int64_t> rfc850(std::string_view text)
{
    // Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c(text);
    auto weekday = c.one_of(s_long_days);
    if (!weekday || !c.literal(", "))
        return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal("-"))
        return std::nullopt;
    auto month = c.one_of(s_months);
    if (!month || !c.literal("-"))
        return std::nullopt;
    auto year = c.digits(2);
    if (!year || !c.literal(" "))
        return std::nullopt;
    auto hour = c.digits(2);
    if (!hour || !c.literal(":"))
        return std::nullopt;
    auto minute = c.digits(2);
    if (!minute || !c.literal(":"))
        return std::nullopt;
    auto second = c.digits(2);
    if (!second || !c.literal(" GMT") || !c.done())
        return std::nullopt;
    // Two-digit years: 70-99 are 19xx, the rest 20xx.
    int full_year = *year >= 70 ? 1900 + *year : 2000 + *year;
    return to_epoch(full_year, *month, *day, *hour, *minute, *second, *weekday);
}

std::optional<int64_t> asctime_date(std::string_view text)
{
    // Sun Nov  6 08:49:37 1994
    Cursor c(text);
    auto weekday = c.one_of(s_days);
    if (!weekday || !c.literal(" "))
        return std::nullopt;
    auto month = c.one_of(s_months);
    if (!month || !c.literal(" "))
        return std::nullopt;
    // This form pads a one-digit day with a space, unlike the other two.
    auto day = c.digits(2, true);
    if (!day || !c.literal(" "))
        return std::nullopt;
    auto hour = c.digits(2);
    if (!hour || !c.literal(":"))
        return std::nullopt;
    auto minute = c.digits(2);
    if (!minute || !c.literal(":"))
        return std::nullopt;
    auto second = c.digits(2);
    if (!second || !c.literal(" "))
        return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.done())
        return std::nullopt;
    return to_epoch(*year, *month, *day, *hour, *minute, *second, *weekday);
}

}

// A text can fit at most one form, because what follows the first three letters differs: a comma,
// the rest of the day's name, or a space. The order of the attempts therefore does not change the
// result.
std::optional<int64_t> parse_http_date(std::string_view text)
{
    if (auto seconds = imf_fixdate(text))
        return seconds;
    if (auto seconds = rfc850(text))
        return seconds;
    return asctime_date(text);
}

std::optional<int64_t> clock_offset_from_date(std::string_view date_value, int64_t local_ms)
{
    for (unsigned char c : date_value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::nullopt;
    auto seconds = parse_http_date(date_value);
    if (!seconds)
        return std::nullopt;
    // A header of 10 s against a local 9500 ms gives +500. The header has whole seconds only, so
    // the offset can lie up to a second below the real difference.
    return *seconds * 1000 - std::max<int64_t>(local_ms, 0);
}

uint64_t signing_timestamp(int64_t local_ms, int64_t offset_ms)
{
    // Local time is clamped as in clock_offset_from_date, so both ends use the same base. Local
    // 1000 with offset -4000 gives 0; cast directly, the negative sum would become a huge unsigned
    // number.
    int64_t sum = std::max<int64_t>(local_ms, 0) + offset_ms;
    return sum > 0 ? static_cast<uint64_t>(sum) : 0;
}

int64_t system_now_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max<int64_t>(ms, 0);
}

}
