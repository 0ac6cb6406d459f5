#pragma once
// The factor's cleaning of a frame into the rows it keeps (resampled, filtered to its trading
// hours and weekdays, gaps carried from the bar before), and which prices on those rows are
// carried rather than a security's own: the walk enters no pair on a carried price. update
// stores live bars by the same rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/common.hpp"
#include "factors/technical/factor_state.hpp"
#include "velmora/core/factor/cleaning.hpp"

namespace velmora::bind::cointpairs {

// Each entry must unpack into exactly (start, end) of datetime.time.
std::vector<core::factor::TradingPeriod> parse_trading_hours(pybind11::handle trading_hours);

// An owned C-contiguous float64 copy of a frame's values.
pybind11::array owned_matrix(pybind11::handle frame);

// A frame's price labels (open, high, close, low) and volume labels, in column order, with
// their column positions.
struct LabelGroups {
  pybind11::list prices, volumes;
  std::vector<std::ptrdiff_t> price_columns, volume_columns;
};

LabelGroups label_groups(pybind11::handle columns);

// The bars in which a security holds a price nobody could trade at: an open, high, low or
// close that is not a positive finite number (an exchange glitch, a bad download) would reach
// the walk as the log of 0 or of a negative number, and the accounting as a trade at no price.
// Such a bar is stored as that security's missing bar, so all five of its fields are flagged
// (one flag per row and label); one warning per security says how many bars were replaced.
// The cleaning of a history and update both store bars by this one rule.
struct UnusableBars {
  pybind11::array_t<bool> prices;   // rows x price labels
  pybind11::array_t<bool> volumes;  // rows x volume labels
  bool any = false;
};

UnusableBars unusable_bars(pybind11::handle frame, const LabelGroups& labels);

// The cleaned frame. `own_bars`, when given, receives beside it which of its prices are a
// security's own (the bin held a bar of it) rather than carried from an earlier bin: a frame of
// the price labels, on the cleaned frame's rows.
pybind11::object clean_dataframe(pybind11::handle frame, std::int64_t resolution_in_mins,
                                 const std::vector<core::factor::TradingPeriod>& periods,
                                 bool trades_only_on_weekdays, pybind11::object* own_bars = nullptr);

// A security name as text (TypeError for anything but str).
std::string security_name(pybind11::handle name);
// "<security><suffix>" for each security.
pybind11::list labels_for(pybind11::handle securities, const char* suffix);

// 1 for each false of a frame of own-bar flags, row-major.
std::vector<std::uint8_t> carried_flags(pybind11::handle own);

// Which securities' closes new bars carry (securities_names_list order, row-major): a bar left
// missing, or stored as missing for its unusable prices. `new_data` holds the bars as given.
std::vector<std::uint8_t> carried_in_update(const Factor& f, const pybind11::array& new_data,
                                            const LabelGroups& labels, const UnusableBars& bad);

// One warning per security and stretch of carried bars that starts at or after row
// `first_new`: a live feed that stops sending a security's bars is otherwise silent.
void warn_missing_bars(const Factor& f, std::int64_t first_new, pybind11::handle new_index);

}  // namespace velmora::bind::cointpairs
