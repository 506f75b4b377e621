// Length and time units of the configuration language.
#include <string_view>
#include <unordered_map>

#include "corvane_core/config_language/lexer.h"

namespace corvane::core::config_detail {

namespace {

// Maps unit names to a kind and a factor that converts to metres or seconds. The rows of a
// constant table are loaded into a hash map on the first call of find_unit, and later calls only
// look names up in it. The parser also uses this lookup to recognise a unit that was separated
// from its number.
struct UnitRow {
  std::string_view name;
  ValueKind kind;
  double factor;
};

// Short aliases that keep the table rows narrow.
constexpr ValueKind L = ValueKind::Length;
constexpr ValueKind T = ValueKind::Duration;

// Names are matched exactly, including case: mm is 0.001 metres but Mm is 1e6, and m is 1 metre
// but M is 1852. Lengths and durations share one set of names, so a new name must not clash with
// either group. For example, 3 km is 3 * 1000.0 = 3000 metres, and the year of 31536000 seconds is
// 365 * 86400.
constexpr UnitRow kUnits[] = {
    // Lengths, metres.
    {"m", L, 1.0},
    {"ym", L, 1e-24},
    {"zm", L, 1e-21},
    {"am", L, 1e-18},
    {"fm", L, 1e-15},
    {"pm", L, 1e-12},
    {"nm", L, 1e-9},
    {"um", L, 1e-6},
    {"\u00B5m", L, 1e-6},
    {"\u03BCm", L, 1e-6},
    {"\u00B5", L, 1e-6},
    {"micron", L, 1e-6},
    {"microns", L, 1e-6},
    {"mm", L, 0.001},
    {"cm", L, 0.01},
    {"dm", L, 0.1},
    {"dam", L, 10.0},
    {"hm", L, 100.0},
    {"km", L, 1000.0},
    {"Mm", L, 1e6},
    {"Gm", L, 1e9},
    {"Tm", L, 1e12},
    {"Pm", L, 1e15},
    {"Em", L, 1e18},
    {"Zm", L, 1e21},
    {"Ym", L, 1e24},
    {"\u00C5", L, 1e-10},
    {"angstrom", L, 1e-10},
    {"\u00E5ngstr\u00F6m", L, 1e-10},
    {"fermi", L, 1e-15},
    {"fermis", L, 1e-15},
    {"ft", L, 0.3048},
    {"foot", L, 0.3048},
    {"feet", L, 0.3048},
    {"in", L, 0.0254},
    {"inch", L, 0.0254},
    {"inches", L, 0.0254},
    {"mi", L, 1609.344},
    {"mile", L, 1609.344},
    {"miles", L, 1609.344},
    {"yd", L, 0.9144},
    {"yard", L, 0.9144},
    {"yards", L, 0.9144},
    {"ch", L, 20.11684},
    {"chain", L, 20.11684},
    {"chains", L, 20.11684},
    {"rd", L, 5.02921},
    {"rod", L, 5.02921},
    {"rods", L, 5.02921},
    {"mil", L, 2.54e-5},
    {"mils", L, 2.54e-5},
    {"microinch", L, 2.54e-8},
    {"microinches", L, 2.54e-8},
    {"fathom", L, 1.828804},
    {"fathoms", L, 1.828804},
    {"M", L, 1852.0},
    {"nautical_mile", L, 1852.0},
    {"nautical_miles", L, 1852.0},
    {"au", L, 1.495978707e11},
    {"ua", L, 1.495978707e11},
    {"astronomical_unit", L, 1.495978707e11},
    {"astronomical_units", L, 1.495978707e11},
    {"pc", L, 3.085678e16},
    {"parsec", L, 3.085678e16},
    {"parsecs", L, 3.085678e16},
    {"l.y.", L, 9.46073e15},
    {"light_year", L, 9.46073e15},
    {"light_years", L, 9.46073e15},
    {"a\u2080", L, 5.29177210903e-11},
    {"bohr_radius", L, 5.29177210903e-11},
    {"bohr_radiuses", L, 5.29177210903e-11},
    // Durations, seconds.
    {"s", T, 1.0},
    {"ys", T, 1e-24},
    {"zs", T, 1e-21},
    {"as", T, 1e-18},
    {"fs", T, 1e-15},
    {"ps", T, 1e-12},
    {"ns", T, 1e-9},
    {"us", T, 1e-6},
    {"\u00B5s", T, 1e-6},
    {"ms", T, 0.001},
    {"cs", T, 0.01},
    {"ds", T, 0.1},
    {"das", T, 10.0},
    {"hs", T, 100.0},
    {"ks", T, 1000.0},
    {"Ms", T, 1e6},
    {"Gs", T, 1e9},
    {"Ts", T, 1e12},
    {"Ps", T, 1e15},
    {"Es", T, 1e18},
    {"Zs", T, 1e21},
    {"Ys", T, 1e24},
    {"min", T, 60.0},
    {"minute", T, 60.0},
    {"minutes", T, 60.0},
    {"h", T, 3600.0},
    {"hour", T, 3600.0},
    {"hours", T, 3600.0},
    {"d", T, 86400.0},
    {"day", T, 86400.0},
    {"days", T, 86400.0},
    {"a", T, 31536000.0},
    {"year", T, 31536000.0},
    {"years", T, 31536000.0},
    {"shake", T, 1e-8},
    {"shakes", T, 1e-8},
    {"second_sidereal", T, 0.9972696},
    {"seconds_sidereal", T, 0.9972696},
    {"hour_sidereal", T, 3590.17},
    {"hours_sidereal", T, 3590.17},
    {"day_sidereal", T, 86164.09},
    {"days_sidereal", T, 86164.09},
    {"year_sidereal", T, 31558150.0},
    {"years_sidereal", T, 31558150.0},
    {"year_tropical", T, 31556930.0},
    {"years_tropical", T, 31556930.0},
};

}  // namespace

std::optional<Unit> find_unit(std::string_view name) {
  // Built once, and since C++11 the initialisation of a local static is thread-safe. The
  // string_view keys refer to string literals, which live as long as the program.
  static const std::unordered_map<std::string_view, Unit> table = [] {
    std::unordered_map<std::string_view, Unit> map;
    // emplace keeps the first entry for a name, so a repeated name further down the table would
    // have no effect.
    for (const UnitRow& row : kUnits) map.emplace(row.name, Unit{row.kind, row.factor});
    return map;
  }();
  // An unknown name is an ordinary result and not an error here; the caller decides what it means.
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::core::config_detail
