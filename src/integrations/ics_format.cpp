/*
 * Reads the textual pieces of iCalendar data (property lines, parameters, escaped text, dates,
 * offsets, durations) and turns a file's own zone definition into UTC conversions. Wall times and
 * UTC times share one scale, seconds since 1970-01-01 with the written fields taken at face value,
 * so an offset is a plain subtraction. IcsFileZone::parse collects observances, writing counted
 * rules out as dates and keeping the other rules; to_utc then asks changes_for_year for the offset
 * changes around a year, which are worked out on demand and cached in the zone. One IcsZoneBudget
 * passes through these steps and limits the work a rule can cause.
 */
#include "integrations/ics_format.h"

#include <algorithm>

#include "core/number.h"
#include "core/text.h"

namespace qv::integrations {
namespace {

// Every day has this length here: leap seconds do not exist on this scale, and a zone's clock
// changes show up as offsets, not as shorter or longer days.
constexpr std::int64_t kIcsSecondsPerDay = 86400;
// A rule whose onsets are counted (COUNT) is written out once; a real zone counts a handful.
constexpr std::int64_t kIcsMaxCount = 1000;
// Aligned years looked back for a rule's last onset before the years asked about; a real rule
// has one in the first. An impossible rule (the 30th of February) would otherwise be searched
// back to its start.
constexpr int kIcsLookBackYears = 8;
// Aligned years a counted rule may yield nothing before its counting ends.
constexpr int kIcsMaxEmptyYears = 64;
// The last year a date's four digits can write; a walk never goes past it.
constexpr int kIcsLastYear = 9999;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t ics_days_from_civil(std::int64_t y, int m, int d) {
    // The year is taken to begin in March, so a leap day is the last day of its year and the month
    // formula below needs no leap case. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 4 * 146097 + 135080 is 719468, which the last line takes off to reach 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool ics_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ics_valid checks the month first for that
// reason, and BYMONTH values are limited when a rule is parsed.
int ics_days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && ics_leap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday; 1970-01-01 was a Thursday.
int ics_weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

// Takes exactly n ASCII digits from position `at`; a sign, a blank or a text too short gives none.
// The result is an int without an overflow check, so n has to stay small (the callers here ask for
// 2 or 4).
std::optional<int> ics_digits(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// The order of the tests matters: ics_days_in_month is reached only with a month in range. Second
// 60 and hour 24 are refused, so every accepted value maps to a second of its own day.
bool ics_valid(const IcsDateTime& t) {
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > ics_days_in_month(t.year, t.month)) return false;
    return t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// Pieces of a list split at `sep` outside double quotes.
std::vector<std::string_view> ics_split_unquoted(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        else if (text[i] == sep && !quoted) {
            out.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    // The rest after the last separator is a piece too, even when empty, so the result has at
    // least one element.
    out.push_back(text.substr(from));
    return out;
}

// The index returned uses the numbering of ics_weekday (SU is 0), so rule weekdays and computed
// ones compare directly.
std::optional<int> ics_weekday_code(std::string_view code) {
    static constexpr std::string_view kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    for (int i = 0; i < 7; ++i)
        if (iequals_ascii(code, kCodes[i])) return i;
    return std::nullopt;
}

std::optional<int> ics_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto v = parse_unsigned<unsigned>(text);
    // The bound keeps the cast to int and the negation in range; callers then apply their own
    // narrower limits.
    if (!v || *v > 100000) return std::nullopt;
    return negative ? -static_cast<int>(*v) : static_cast<int>(*v);
}

// A list of signed integers within [-limit, limit] without 0; none when any piece is not.
std::optional<std::vector<int>> ics_int_list(std::string_view text, int limit) {
    std::vector<int> out;
    for (auto piece : split(text, ',')) {
        auto v = ics_signed(trim(piece));
        if (!v || *v == 0 || *v < -limit || *v > limit) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

// The wall time of a DATE or DATE-TIME value (a DATE is its midnight); with `end_of_day` a
// DATE is its last second, as an UNTIL date includes the whole day.
std::optional<std::int64_t> ics_value_seconds(std::string_view value, bool end_of_day, bool* utc = nullptr) {
    // The two forms differ in length, so a value can match only one of them. `utc` is written only
    // when a value was read.
    if (auto t = parse_ics_date_time(value)) {
        if (utc) *utc = t->utc;
        return ics_seconds(*t);
    }
    if (auto d = parse_ics_date(value)) {
        if (utc) *utc = false;
        // With `end_of_day`, 20241231 becomes 2024-12-31 23:59:59, so an onset at 02:00 on that
        // day still falls within the rule.
        return ics_seconds(*d) + (end_of_day ? kIcsSecondsPerDay - 1 : 0);
    }
    return std::nullopt;
}

using IcsRule = IcsFileZone::Rule;

// A rule as parsed, with its COUNT beside it: IcsFileZone::Rule is stored only for uncounted
// rules, while a counted one is replaced by its dates in IcsFileZone::parse.
struct IcsRuleSpec {
    IcsRule rule;
    std::optional<std::int64_t> count;
};

// Accepts only the parts that ics_rule_onsets can evaluate. An unknown part or a value out of
// range refuses the rule, and parse then refuses the whole zone, since ignoring a part would yield
// wrong onsets without any sign of it.
std::optional<IcsRuleSpec> ics_parse_rule(std::string_view text) {
    IcsRuleSpec spec;
    bool yearly = false;
    for (auto part : split(text, ';')) {
        part = trim(part);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = part.substr(0, eq);
        const auto value = part.substr(eq + 1);
        if (iequals_ascii(key, "FREQ")) {
            yearly = iequals_ascii(value, "YEARLY");
            if (!yearly) return std::nullopt;
        } else if (iequals_ascii(key, "INTERVAL")) {
            auto v = parse_unsigned<unsigned>(value);
            // Zero must not get through: ics_rule_onsets and changes_for_year take a remainder by
            // the interval, and the counted walk steps by it.
            if (!v || *v == 0 || *v > 1000) return std::nullopt;
            spec.rule.interval = static_cast<int>(*v);
        } else if (iequals_ascii(key, "COUNT")) {
            auto v = parse_unsigned<std::uint64_t>(value);
            if (!v || *v == 0 || *v > static_cast<std::uint64_t>(kIcsMaxCount)) return std::nullopt;
            spec.count = static_cast<std::int64_t>(*v);
        } else if (iequals_ascii(key, "UNTIL")) {
            bool utc = false;
            auto until = ics_value_seconds(value, true, &utc);
            if (!until) return std::nullopt;
            spec.rule.until = until;
            spec.rule.until_utc = utc;
        } else if (iequals_ascii(key, "BYMONTH")) {
            auto months = ics_int_list(value, 12);
            // ics_int_list lets negative numbers pass, which suit days and positions counted from
            // the end, but a month goes straight into the table of month lengths.
            if (!months || std::any_of(months->begin(), months->end(), [](int m) { return m < 1; }))
                return std::nullopt;
            spec.rule.months = std::move(*months);
        } else if (iequals_ascii(key, "BYMONTHDAY")) {
            auto days = ics_int_list(value, 31);
            if (!days) return std::nullopt;
            spec.rule.month_days = std::move(*days);
        } else if (iequals_ascii(key, "BYSETPOS")) {
            auto positions = ics_int_list(value, 366);
            if (!positions) return std::nullopt;
            spec.rule.set_positions = std::move(*positions);
        } else if (iequals_ascii(key, "BYDAY")) {
            for (auto piece : split(value, ',')) {
                piece = trim(piece);
                if (piece.size() < 2) return std::nullopt;
                // The last two characters are the weekday and what precedes them is its number:
                // "-1SU" is stored as (-1, 0), the last Sunday, and plain "SU" as (0, 0), every
                // Sunday of the month.
                auto weekday = ics_weekday_code(piece.substr(piece.size() - 2));
                if (!weekday) return std::nullopt;
                int n = 0;
                if (piece.size() > 2) {
                    auto v = ics_signed(piece.substr(0, piece.size() - 2));
                    if (!v || *v == 0 || *v < -5 || *v > 5) return std::nullopt;
                    n = *v;
                }
                spec.rule.weekdays.emplace_back(n, *weekday);
            }
        } else if (iequals_ascii(key, "WKST")) {
            // Weeks never matter to the parts read here.
        } else {
            return std::nullopt;
        }
    }
    // A rule without FREQ gets this far and is refused here.
    if (!yearly) return std::nullopt;
    // The n-th weekday counts within the month; within the year nobody writes it for a zone.
    const bool numbered = std::any_of(spec.rule.weekdays.begin(), spec.rule.weekdays.end(),
                                      [](const auto& w) { return w.first != 0; });
    if (numbered && (spec.rule.months.empty() || !spec.rule.month_days.empty())) return std::nullopt;
    return spec;
}

// The onsets of `rule` in `year`, as wall times, ascending: the days its parts pick at the time
// of day of the observance's start, those before the start or after UNTIL left out.
std::vector<std::int64_t> ics_rule_onsets(const IcsRule& rule, const IcsDateTime& start, std::int64_t start_seconds,
                                          int offset_from, int year, IcsZoneBudget& budget) {
    std::vector<std::int64_t> days;
    // Years before the start are dropped first, so the remainder is not taken of a negative
    // number. With a start in 2007 and an interval of 2, 2009 is worked out and 2010 gives
    // nothing.
    if (year < start.year || year > kIcsLastYear || (year - start.year) % rule.interval != 0) return days;
    const std::vector<int> start_month{start.month};
    const auto& months = rule.months.empty() ? start_month : rule.months;
    for (int month : months) {
        const int dim = ics_days_in_month(year, month);
        const std::int64_t first = ics_days_from_civil(year, month, 1);
        // Charged by the length of the month, whatever it yields, so a rule that matches nothing
        // still uses up the budget. Nothing stops here at zero: the callers check steps_left
        // afterwards.
        budget.steps_left -= dim;
        auto weekday_matches = [&](int day, bool any_n) {
            if (rule.weekdays.empty()) return true;
            const int wd = ics_weekday(first + day - 1);
            return std::any_of(rule.weekdays.begin(), rule.weekdays.end(),
                               [&](const auto& w) { return w.second == wd && (any_n || w.first == 0); });
        };
        if (!rule.month_days.empty()) {
            for (int md : rule.month_days) {
                // Negative days count from the month's end: with 30 days, -1 is 30 and -30 is 1,
                // while -31 gives 0 and the range test drops it.
                const int day = md > 0 ? md : dim + md + 1;
                if (day >= 1 && day <= dim && weekday_matches(day, true)) days.push_back(first + day - 1);
            }
        } else if (!rule.weekdays.empty()) {
            for (const auto& [n, wd] : rule.weekdays) {
                const int first_wd = ics_weekday(first);
                // The day of the month of the first such weekday. March 2024 begins on a Friday
                // (5), so for Sunday (0) it is 1 + (0 - 5 + 7) % 7 = 3.
                const int first_match = 1 + (wd - first_wd + 7) % 7;
                if (n == 0) {
                    for (int day = first_match; day <= dim; day += 7) days.push_back(first + day - 1);
                    continue;
                }
                const int last_match = first_match + (dim - first_match) / 7 * 7;
                // For the Sundays of March 2024 first_match is 3 and last_match is 31: n = 2 gives
                // 10, n = -1 gives 31. A fifth weekday in a month with four lands outside the
                // month and is dropped, not moved to a neighbouring one.
                const int day = n > 0 ? first_match + (n - 1) * 7 : last_match + (n + 1) * 7;
                if (day >= 1 && day <= dim) days.push_back(first + day - 1);
            }
        } else if (start.day <= dim) {
            days.push_back(first + start.day - 1);
        }
    }
    // BYSETPOS counts through this list, so it must be in date order and free of the duplicates
    // that overlapping parts produce.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    if (!rule.set_positions.empty()) {
        std::vector<std::int64_t> picked;
        const auto n = static_cast<int>(days.size());
        for (int pos : rule.set_positions) {
            // Position 1 is index 0 and position -1 the last entry; with four days, -1 gives index
            // 3 and 5 gives 4, which is skipped.
            const int index = pos > 0 ? pos - 1 : n + pos;
            if (index >= 0 && index < n) picked.push_back(days[static_cast<std::size_t>(index)]);
        }
        // Positions may be listed in any order and may name the same day twice (1 and -1 when
        // there is one day), and callers rely on ascending onsets.
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        days = std::move(picked);
    }
    const std::int64_t time_of_day = start.hour * 3600 + start.minute * 60 + start.second;
    std::vector<std::int64_t> onsets;
    for (auto day : days) {
        const std::int64_t onset = day * kIcsSecondsPerDay + time_of_day;
        // Start and UNTIL are applied after the positions were picked, so a position counts
        // through the year's full set even in the year the rule begins.
        if (onset < start_seconds) continue;
        // A UTC limit is compared with the onset in UTC, using the offset still in force just
        // before it. An onset at 02:00 with offset_from -18000 is 07:00 UTC, so an UNTIL of 07:00Z
        // on that day keeps it.
        if (rule.until && (rule.until_utc ? onset - offset_from : onset) > *rule.until) continue;
        onsets.push_back(onset);
    }
    return onsets;
}

// Every onset of a counted rule, from its start; none when the budget ran out.
std::optional<std::vector<std::int64_t>> ics_counted_onsets(const IcsRuleSpec& spec, const IcsDateTime& start,
                                                            std::int64_t start_seconds, int offset_from,
                                                            IcsZoneBudget& budget) {
    std::vector<std::int64_t> out;
    int empty_years = 0;
    for (int year = start.year; year <= kIcsLastYear && static_cast<std::int64_t>(out.size()) < *spec.count;
         year += spec.rule.interval) {
        auto onsets = ics_rule_onsets(spec.rule, start, start_seconds, offset_from, year, budget);
        // Giving up here returns none rather than a short list, because a zone with onsets cut off
        // would convert later times with the wrong offset.
        if (budget.steps_left <= 0) return std::nullopt;
        // The tally covers the whole walk and is not reset by a year with onsets. A rule for 30
        // February stops at its 65th empty year with an empty list, which is a result and not a
        // failure.
        if (onsets.empty() && ++empty_years > kIcsMaxEmptyYears) break;
        for (auto onset : onsets) {
            if (static_cast<std::int64_t>(out.size()) == *spec.count) break;
            out.push_back(onset);
        }
    }
    return out;
}

}  // namespace

// Splits at the first colon outside quoted parameter text: DTSTART;TZID="A:B":20240310T020000 has
// the name DTSTART, the params TZID="A:B" and the value 20240310T020000. A line without such a
// colon, as when a quote is left open, gives none.
std::optional<IcsProperty> split_ics_property(std::string_view line) {
    // Quotes mean something only in parameter values, which follow the first ";".
    std::size_t semicolon = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (semicolon != std::string_view::npos && c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ';' && semicolon == std::string_view::npos) {
            semicolon = i;
        } else if (!quoted && c == ':') {
            IcsProperty p;
            p.name = line.substr(0, semicolon == std::string_view::npos ? i : semicolon);
            if (semicolon != std::string_view::npos) p.params = line.substr(semicolon + 1, i - semicolon - 1);
            p.value = line.substr(i + 1);
            return p;
        }
    }
    return std::nullopt;
}

// The first parameter of that name decides: if its value is empty the result is none, even if the
// name comes again. Semicolons inside quotes do not end a parameter.
std::optional<std::string> ics_parameter(std::string_view params, std::string_view name) {
    if (params.empty()) return std::nullopt;
    for (auto param : ics_split_unquoted(params, ';')) {
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || !iequals_ascii(trim(param.substr(0, eq)), name)) continue;
        std::string_view value = param.substr(eq + 1);
        // The length test keeps a value that is one lone quote from counting as both its opening
        // and closing quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// One pass from left to right, so an escaped backslash followed by n stays a backslash and an n;
// replacing the sequences one after another could turn that into a line feed.
std::string unescape_ics_text(std::string_view value) {
    if (value.find('\\') == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[i + 1];
        if (next == ',' || next == ';' || next == '\\') out += next;
        else if (next == 'n' || next == 'N') out += '\n';
        else {
            // An unknown escape keeps its backslash, and skipping the extra step below leaves the
            // next character to be handled as ordinary text. A backslash at the very end is kept
            // as well, by the test above.
            out += '\\';
            continue;
        }
        ++i;
    }
    return out;
}

namespace {

// The fields of a value written as a date-time, whether or not the calendar has that day.
std::optional<IcsDateTime> ics_date_time_fields(std::string_view v) {
    IcsDateTime t;
    if (!v.empty() && v.back() == 'Z') {
        t.utc = true;
        v.remove_suffix(1);
    }
    // Offsets of month, day, 'T', hour, minute and second in each form.
    struct Layout {
        std::size_t size, mo, d, tee, h, mi, s;
    };
    // "20240131T093000" and "2024-01-31T09:30:00", the "Z" already taken off.
    static constexpr Layout kBasic{15, 4, 6, 8, 9, 11, 13};
    static constexpr Layout kExtended{19, 5, 8, 10, 11, 14, 17};
    // The length picks the layout, and this makes every fixed index used below valid; a value of
    // any other length ends at the next line.
    const Layout* layout = v.size() == kBasic.size ? &kBasic : v.size() == kExtended.size ? &kExtended : nullptr;
    if (!layout || v[layout->tee] != 'T') return std::nullopt;
    if (layout == &kExtended && (v[4] != '-' || v[7] != '-' || v[13] != ':' || v[16] != ':')) return std::nullopt;
    auto y = ics_digits(v, 0, 4), mo = ics_digits(v, layout->mo, 2), d = ics_digits(v, layout->d, 2),
         h = ics_digits(v, layout->h, 2), mi = ics_digits(v, layout->mi, 2), s = ics_digits(v, layout->s, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    t.year = *y, t.month = *mo, t.day = *d, t.hour = *h, t.minute = *mi, t.second = *s;
    return t;
}

std::optional<IcsDateTime> ics_date_fields(std::string_view v) {
    if (v.size() != 8) return std::nullopt;
    auto y = ics_digits(v, 0, 4), mo = ics_digits(v, 4, 2), d = ics_digits(v, 6, 2);
    if (!y || !mo || !d) return std::nullopt;
    return IcsDateTime{.year = *y, .month = *mo, .day = *d};
}

}  // namespace

std::optional<IcsDateTime> parse_ics_date_time(std::string_view v) {
    auto t = ics_date_time_fields(v);
    if (!t || !ics_valid(*t)) return std::nullopt;
    return t;
}

// Tells a well-formed value that names no real time from text that is no date at all: 20250230 and
// 20250101T240000 are impossible, while "tomorrow" gives false because its eight characters are
// not digits.
bool is_impossible_ics_date(std::string_view v) {
    auto t = ics_date_time_fields(v);
    if (!t) t = ics_date_fields(v);
    return t && !ics_valid(*t);
}

std::optional<IcsDateTime> parse_ics_date(std::string_view v) {
    auto t = ics_date_fields(v);
    if (!t) return std::nullopt;
    if (!ics_valid(*t)) return std::nullopt;
    return t;
}

// The utc flag plays no part: the fields are counted as written. 2024-03-10 02:00:00 is day 19792,
// so 19792 * 86400 + 7200 = 1710036000, whichever zone it was meant in.
std::int64_t ics_seconds(const IcsDateTime& t) {
    return ics_days_from_civil(t.year, t.month, t.day) * kIcsSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

// The inverse of ics_seconds; the caller has to know whether the number was a wall time or UTC, as
// the result does not say.
IcsDateTime ics_civil(std::int64_t seconds) {
    std::int64_t days = seconds / kIcsSecondsPerDay;
    std::int64_t rest = seconds % kIcsSecondsPerDay;
    // Division rounds toward zero, so times before 1970 need the day moved back: -1 gives day 0
    // and rest -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += kIcsSecondsPerDay;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The terms take out the leap days gathered within the 400-year era, so that dividing by 365
    // does not run ahead into the next year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    IcsDateTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the year that begins in March: January and February, months 10 and 11 of that count,
    // belong to the next civil year.
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest % 3600 / 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

// The sign is required and the result is seconds east of UTC: "+0530" gives 19800 and "-0500"
// gives -18000. The form with a colon is refused by its length or its digits.
std::optional<int> parse_ics_offset(std::string_view v) {
    if (v.size() != 5 && v.size() != 7) return std::nullopt;
    if (v.front() != '+' && v.front() != '-') return std::nullopt;
    auto h = ics_digits(v, 1, 2), m = ics_digits(v, 3, 2);
    auto s = v.size() == 7 ? ics_digits(v, 5, 2) : std::optional<int>(0);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    const int seconds = *h * 3600 + *m * 60 + *s;
    return v.front() == '-' ? -seconds : seconds;
}

// Returns signed seconds: "P1DT2H30M" is 86400 + 7200 + 1800 = 95400 and "-PT15M" is -900. A day
// counts as 86400 seconds whatever the zone does in it.
std::optional<std::int64_t> parse_ics_duration(std::string_view v) {
    std::int64_t sign = 1;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        sign = v.front() == '-' ? -1 : 1;
        v.remove_prefix(1);
    }
    if (v.empty() || v.front() != 'P') return std::nullopt;
    v.remove_prefix(1);
    // Each part: digits and its unit, in the order the grammar allows.
    static constexpr std::string_view kDateUnits = "WD";
    static constexpr std::string_view kTimeUnits = "HMS";
    static constexpr std::int64_t kDateSeconds[] = {7 * kIcsSecondsPerDay, kIcsSecondsPerDay};
    static constexpr std::int64_t kTimeSeconds[] = {3600, 60, 1};
    std::int64_t total = 0;
    bool in_time = false, any = false;
    std::size_t next_unit = 0;
    while (!v.empty()) {
        if (v.front() == 'T') {
            if (in_time) return std::nullopt;
            in_time = true;
            next_unit = 0;
            v.remove_prefix(1);
            continue;
        }
        std::size_t digits = 0;
        while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
        // Refuses a unit without a number, a number without a unit, and more than nine digits;
        // with that cap the product and the sum of the few possible parts stay far inside 64 bits.
        if (digits == 0 || digits > 9 || digits == v.size()) return std::nullopt;
        auto n = parse_unsigned<std::uint32_t>(v.substr(0, digits));
        if (!n) return std::nullopt;
        const std::string_view units = in_time ? kTimeUnits : kDateUnits;
        // Searching from next_unit enforces order and forbids repeats: after M only S is left, so
        // "PT5M2H" is refused. The T resets it, since the time units are a list of their own.
        const auto unit = units.find(v[digits], next_unit);
        if (unit == std::string_view::npos) return std::nullopt;
        total += static_cast<std::int64_t>(*n) * (in_time ? kTimeSeconds[unit] : kDateSeconds[unit]);
        next_unit = unit + 1;
        any = true;
        v.remove_prefix(digits + 1);
    }
    // "P" and "PT" contain no part and are refused rather than read as zero.
    if (!any) return std::nullopt;
    return sign * total;
}

// Walks the lines with one flag for being inside an observance. An unreadable start, offset or
// rule refuses the zone, as does an observance that lacks its start or either offset; an
// unreadable RDATE entry is merely skipped. The BEGIN and END markers are compared as whole lines,
// so these must arrive unfolded and trimmed.
std::optional<IcsFileZone> IcsFileZone::parse(const std::vector<std::string_view>& lines, IcsZoneBudget& budget) {
    IcsFileZone zone;
    bool in_observance = false;
    std::optional<IcsDateTime> start;
    // Plain values with flags: g++ 12 takes optional<int> read after a check for uninitialised.
    int from = 0, to = 0;
    bool has_from = false, has_to = false;
    std::vector<std::int64_t> dates;
    std::vector<IcsRuleSpec> specs;
    for (std::string_view line : lines) {
        if (iequals_ascii(line, "BEGIN:STANDARD") || iequals_ascii(line, "BEGIN:DAYLIGHT")) {
            if (in_observance) return std::nullopt;
            in_observance = true;
            start.reset(), has_from = has_to = false, dates.clear(), specs.clear();
            continue;
        }
        if (iequals_ascii(line, "END:STANDARD") || iequals_ascii(line, "END:DAYLIGHT")) {
            if (!in_observance || !start || !has_from || !has_to) return std::nullopt;
            in_observance = false;
            Observance o{.start = ics_seconds(*start), .offset_from = from, .offset_to = to, .dates = {}, .rules = {}};
            o.dates = std::move(dates);
            for (auto& spec : specs) {
                if (!spec.count) {
                    o.rules.push_back(std::move(spec.rule));
                    continue;
                }
                // Needs the complete observance, which is why rules are held back until its END
                // line: the start and TZOFFSETFROM may follow the RRULE in the file.
                auto counted = ics_counted_onsets(spec, *start, o.start, o.offset_from, budget);
                if (!counted) return std::nullopt;
                o.dates.insert(o.dates.end(), counted->begin(), counted->end());
            }
            // changes_for_year searches these with lower_bound, so RDATE entries and counted
            // onsets have to be sorted together.
            std::sort(o.dates.begin(), o.dates.end());
            zone.observances_.push_back(std::move(o));
            dates.clear(), specs.clear();
            continue;
        }
        auto prop = split_ics_property(line);
        if (!prop) continue;
        if (!in_observance) {
            if (iequals_ascii(prop->name, "TZID")) zone.tzid_ = std::string(prop->value);
            continue;
        }
        if (iequals_ascii(prop->name, "DTSTART")) {
            start = parse_ics_date_time(prop->value);
            if (!start) return std::nullopt;
        } else if (iequals_ascii(prop->name, "TZOFFSETFROM")) {
            auto offset = parse_ics_offset(prop->value);
            if (!offset) return std::nullopt;
            from = *offset, has_from = true;
        } else if (iequals_ascii(prop->name, "TZOFFSETTO")) {
            auto offset = parse_ics_offset(prop->value);
            if (!offset) return std::nullopt;
            to = *offset, has_to = true;
        } else if (iequals_ascii(prop->name, "RRULE")) {
            auto spec = ics_parse_rule(prop->value);
            if (!spec) return std::nullopt;
            specs.push_back(std::move(*spec));
        } else if (iequals_ascii(prop->name, "RDATE")) {
            for (auto piece : split(prop->value, ',')) {
                // A period counts from its start.
                piece = trim(piece.substr(0, piece.find('/')));
                if (auto at = ics_value_seconds(piece, false)) dates.push_back(*at);
                budget.steps_left -= 1;
            }
        }
    }
    // A zone that gets past this has at least one observance, which to_utc relies on when it looks
    // for the earliest one.
    if (in_observance || zone.tzid_.empty() || zone.observances_.empty() || budget.steps_left <= 0) return std::nullopt;
    return zone;
}

// Returns the changes of the years around `year`, plus for each observance its last onset before
// them, in no particular order. The result is stored in years_, so this const call modifies the
// zone; a year already there is answered even when the budget is spent.
const std::vector<IcsFileZone::Change>* IcsFileZone::changes_for_year(int year, IcsZoneBudget& budget) const {
    if (auto it = years_.find(year); it != years_.end()) return &it->second;
    if (budget.steps_left <= 0) return nullptr;
    // The window is the year and one on each side: for 2024, from 2023-01-01 up to but not
    // including 2026-01-01.
    const std::int64_t lo = ics_seconds({.year = year - 1, .month = 1, .day = 1});
    const std::int64_t hi = ics_seconds({.year = year + 2, .month = 1, .day = 1});
    std::vector<Change> changes;
    for (const auto& o : observances_) {
        // An onset is a wall time on the clock that is about to change, so the old offset turns it
        // into UTC: 02:00 with offset_from -18000 is 07:00 UTC.
        auto add = [&](std::int64_t onset) { changes.push_back({onset - o.offset_from, o.offset_from, o.offset_to}); };
        // The last onset before the years worked out: the one in force as they begin.
        std::optional<std::int64_t> before;
        auto keep_before = [&](std::int64_t onset) { before = before ? std::max(*before, onset) : onset; };
        // The start is an onset in its own right, even if no rule picks that day. When a rule
        // picks it too, the two entries are equal and to_utc chooses the same offset.
        if (o.start < lo) keep_before(o.start);
        else if (o.start < hi) add(o.start);

        const auto first_in = std::lower_bound(o.dates.begin(), o.dates.end(), lo);
        if (first_in != o.dates.begin()) keep_before(*(first_in - 1));
        for (auto it = first_in; it != o.dates.end() && *it < hi; ++it) {
            add(*it);
            budget.steps_left -= 1;
        }

        const IcsDateTime start = ics_civil(o.start);
        for (const auto& rule : o.rules) {
            for (int y = year - 1; y <= year + 1; ++y)
                for (auto onset : ics_rule_onsets(rule, start, o.start, o.offset_from, y, budget)) add(onset);
            int top = year - 2;
            // Without this, a rule that ended long ago would be searched only in years after its
            // UNTIL and its last onset missed. A UTC limit becomes wall time first: 2006-01-01
            // 03:00Z at -18000 is 22:00 on 2005-12-31, so the search begins in 2005.
            if (rule.until) top = std::min(top, ics_civil(*rule.until + (rule.until_utc ? o.offset_from : 0)).year);
            if (top < start.year) continue;
            // Steps back to a year the interval hits: for a start in 2007, an interval of 3 and
            // top 2023, the remainder is 1 and the search begins in 2022.
            int y = top - (top - start.year) % rule.interval;
            for (int k = 0; k < kIcsLookBackYears && y >= start.year; ++k, y -= rule.interval) {
                auto onsets = ics_rule_onsets(rule, start, o.start, o.offset_from, y, budget);
                if (!onsets.empty()) {
                    keep_before(onsets.back());
                    break;
                }
            }
        }
        if (before) add(*before);
        // Checked before the cache is written, so a list cut short by the budget is not stored as
        // the year's answer.
        if (budget.steps_left <= 0) return nullptr;
    }
    return &years_.emplace(year, std::move(changes)).first->second;
}

// Gives none only when the budget runs out. Wall times that are skipped or occur twice at a change
// use the offset before it, as the comparison below takes the larger of the two offsets.
std::optional<std::int64_t> IcsFileZone::to_utc(std::int64_t local_seconds, IcsZoneBudget& budget) const {
    const auto* changes = changes_for_year(ics_civil(local_seconds).year, budget);
    if (!changes) return std::nullopt;
    const Change* in_force = nullptr;
    // Going from -18000 to -14400 at 07:00 UTC, the new offset applies from 03:00, so the skipped
    // 02:30 becomes 07:30 UTC. Going back at 06:00 UTC, it applies from 02:00, so a repeated 01:30
    // is read as its first pass, 05:30 UTC. The list is unsorted, hence the search for the latest
    // change.
    for (const auto& change : *changes)
        if (change.utc + std::max(change.offset_from, change.offset_to) <= local_seconds &&
            (!in_force || change.utc > in_force->utc))
            in_force = &change;
    if (in_force) return local_seconds - in_force->offset_to;
    // Before the zone's first onset: the offset that onset changes from.
    const auto first = std::min_element(observances_.begin(), observances_.end(),
                                        [](const auto& a, const auto& b) { return a.start < b.start; });
    return local_seconds - first->offset_from;
}

}  // namespace qv::integrations
