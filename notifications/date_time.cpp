/*
 * Converts between ISO 8601 text and DateTime. parse() moves a Cursor once from left to right,
 * filling the fields as it goes, and checks the calendar and clock ranges only after the whole
 * text has been consumed. to_iso8601() writes the extended form, which parse() can read back. The
 * fields stay in the written local time with the offset beside them; nothing is converted to UTC.
 */
#include "notifications/date_time.h"

#include <cctype>
#include <fmt/format.h>

namespace tovix::notifications {

namespace {

// m_pos never passes the end of the text, and a read that fails leaves it where it was, so the
// caller can try another form. peek() gives '\0' at the end, so take() must not be asked for that
// character.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos == m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    // Exactly `count` digits.
    bool digits(size_t count, int& out)
    {
        if (m_text.size() - m_pos < count)
            return false;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = m_text[m_pos + i];
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
            value = value * 10 + (c - '0');
        }
        // Position and result change only once all `count` characters have proved to be digits.
        m_pos += count;
        out = value;
        return true;
    }
    bool next_is_digit() const { return std::isdigit(static_cast<unsigned char>(peek())) != 0; }

private:
    std::string_view m_text;
    size_t m_pos { 0 };
};

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000 but 28
// in 1900.
int days_in_month(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

}

Result<DateTime> DateTime::parse(std::string_view text)
{
    auto bad = [&](std::string_view why) {
        return fail(Error::invalid_argument(fmt::format("invalid date-time `{}`: {}", text, why)));
    };
    Cursor c(text);
    DateTime dt;
    if (!c.digits(4, dt.year))
        return bad("expected a four-digit year");
    // The first hyphen settles the form for the rest of the date and time. "2024-05-01T100000Z" is
    // refused for its missing colons, and "20240501T10:00:00Z" for having them.
    bool extended = c.take('-');
    if (!c.digits(2, dt.month) || (extended && !c.take('-')) || !c.digits(2, dt.day))
        return bad("expected month and day");
    if (!c.take('T') && !c.take('t'))
        return bad("expected `T` between date and time");
    if (!c.digits(2, dt.hour) || (extended && !c.take(':')) || !c.digits(2, dt.minute)
        || (extended && !c.take(':')) || !c.digits(2, dt.second))
        return bad("expected hours, minutes and seconds");
    if (c.take('.') || c.take(',')) {
        if (!c.next_is_digit())
            return bad("expected fractional digits");
        uint32_t nanos = 0;
        int count = 0;
        while (c.next_is_digit()) {
            int digit = 0;
            (void)c.digits(1, digit);
            // Digits after the ninth are consumed but dropped, which keeps the value at 999999999
            // or less, within 32 bits.
            if (count < 9)
                nanos = nanos * 10 + uint32_t(digit);
            ++count;
        }
        // Scales a short fraction up to nanoseconds: ".5" gives 5 with a count of 1, and eight
        // multiplications make it 500000000.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
        dt.nanosecond = nanos;
    }
    if (c.take('Z') || c.take('z')) {
        dt.offset_minutes = 0;
    } else {
        int sign = c.take('+') ? 1 : (c.take('-') ? -1 : 0);
        if (sign == 0)
            return bad("expected a UTC offset");
        int hours = 0;
        int minutes = 0;
        if (!c.digits(2, hours))
            return bad("expected offset hours");
        // Minutes may follow a colon, follow directly or be absent: "+02:00", "+0200" and "+02"
        // all give 120. After a colon two digits are required, so "+02:" fails.
        if (c.take(':') ? !c.digits(2, minutes) : (c.next_is_digit() && !c.digits(2, minutes)))
            return bad("expected offset minutes");
        if (hours > 23 || minutes > 59)
            return bad("offset out of range");
        dt.offset_minutes = sign * (hours * 60 + minutes);
    }
    if (!c.at_end())
        return bad("unexpected trailing characters");
    // The month is tested before days_in_month() uses it as an index, so the order of these
    // conditions matters.
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return bad("date out of range");
    // A leap second is written as :60.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 60)
        return bad("time out of range");
    return dt;
}

Result<std::string> DateTime::to_iso8601() const
{
    if (year < 0 || year > 9999)
        return fail(Error::invalid_argument(fmt::format("year {} cannot be written", year)));
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", year, month, day, hour, minute, second, nanosecond);
    if (offset_minutes == 0)
        return text + "Z";
    // The sign is split off first because division and remainder would both carry it: -330 is
    // written as "-05:30", from 330 / 60 and 330 % 60.
    int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return text + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}
