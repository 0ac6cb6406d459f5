#include "velmora/core/results/bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "velmora/core/vector_clones.hpp"

namespace velmora::core {

namespace {

// numpy's legacy MT19937, a whole block of 624 tempered words at a time: the twist and the
// tempering are plain array loops the compiler can vectorise, which std::mt19937's
// word-at-a-time generation cannot offer. Same seeding (init_genrand), same stream.
class BlockTwister {
 public:
  static constexpr int kWords = 624;

  void seed(std::uint32_t s) { seed_lanes<1>(this, &s); }

  // Seeds `Lanes` twisters at once: each word hangs on the one before it, so one twister's
  // seeding is a chain of 623 multiplications; side by side the chains overlap.
  template <int Lanes>
  static void seed_lanes(BlockTwister* twisters, const std::uint32_t* seeds) {
    std::uint32_t word[Lanes];
    for (int l = 0; l < Lanes; ++l) twisters[l].state_[0] = word[l] = seeds[l];
    for (int i = 1; i < kWords; ++i) {
      for (int l = 0; l < Lanes; ++l) {
        word[l] = 1812433253u * (word[l] ^ (word[l] >> 30)) + static_cast<std::uint32_t>(i);
        twisters[l].state_[i] = word[l];
      }
    }
  }

  // The next 624 outputs.
  const std::uint32_t* next_block() {
    constexpr int kShift = 397;
    constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
    auto twist = [&](std::uint32_t current, std::uint32_t next, std::uint32_t far) {
      const std::uint32_t y = (current & kUpper) | (next & kLower);
      return far ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrix);
    };
    int i = 0;
    for (; i < kWords - kShift; ++i) state_[i] = twist(state_[i], state_[i + 1], state_[i + kShift]);
    for (; i < kWords - 1; ++i) {
      state_[i] = twist(state_[i], state_[i + 1], state_[i + kShift - kWords]);
    }
    state_[kWords - 1] = twist(state_[kWords - 1], state_[0], state_[kShift - 1]);
    for (int j = 0; j < kWords; ++j) {
      std::uint32_t y = state_[j];
      y ^= y >> 11;
      y ^= (y << 7) & 0x9d2c5680u;
      y ^= (y << 15) & 0xefc60000u;
      y ^= y >> 18;
      block_[j] = y;
    }
    return block_;
  }

  // The outputs next_block made last.
  const std::uint32_t* last_block() const { return block_; }

 private:
  std::uint32_t state_[kWords];
  std::uint32_t block_[kWords];
};

// Smallest 2^b - 1 that is >= max.
std::uint32_t covering_mask(std::uint32_t max) {
  std::uint32_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  return mask;
}

void require_drawable(std::ptrdiff_t n) {
  if (n < 1) throw std::out_of_range("cannot bootstrap an empty returns series");
  if (static_cast<std::uint64_t>(n) - 1 >= 0xFFFFFFFFull) {
    // numpy switches to 64-bit draws there; no daily series comes near it.
    throw std::invalid_argument("returns series too long to bootstrap");
  }
}

// The n draws of RandomState(seed).randint(0, n, size=n) from a seeded `twister`, handed to
// `use(index)` in draw order: masked rejection, a value above n - 1 is thrown away and the
// next word tried. The rejection is branch-free (candidates are compacted), which matters
// because the acceptance rate sits anywhere between 50 % and 100 %. n is at least 2.
template <class Use>
void for_each_seeded_draw(BlockTwister& twister, std::ptrdiff_t n, Use&& use) {
  const auto rng = static_cast<std::uint32_t>(n - 1);
  const std::uint32_t mask = covering_mask(rng);
  std::uint32_t accepted[BlockTwister::kWords];
  std::ptrdiff_t remaining = n;
  while (remaining > 0) {
    const std::uint32_t* words = twister.next_block();
    int count = 0;
    for (int j = 0; j < BlockTwister::kWords; ++j) {
      const std::uint32_t value = words[j] & mask;
      accepted[count] = value;
      count += value <= rng;
    }
    const std::ptrdiff_t take = std::min<std::ptrdiff_t>(count, remaining);
    for (std::ptrdiff_t j = 0; j < take; ++j) use(accepted[j]);
    remaining -= take;
  }
}

// The n draws with `seed`, as for_each_seeded_draw hands them; for n == 1 nothing is drawn
// and every index is 0.
template <class Use>
void for_each_draw(BlockTwister& twister, std::uint32_t seed, std::ptrdiff_t n, Use&& use) {
  if (n == 1) {
    use(std::uint32_t{0});
    return;
  }
  twister.seed(seed);
  for_each_seeded_draw(twister, n, use);
}

// 1 + x, as numpy forms it before the cumulative product.
std::vector<double> one_plus(const double* x, std::ptrdiff_t n) {
  std::vector<double> factors(static_cast<std::size_t>(n));
  for (std::ptrdiff_t i = 0; i < n; ++i) factors[i] = 1.0 + x[i];
  return factors;
}

double final_value(BlockTwister& twister, const double* factors, std::ptrdiff_t n,
                   std::uint32_t seed) {
  // Left to right like numpy's cumprod; 1.0 * f is f exactly, so starting at 1 is exact.
  double product = 1.0;
  for_each_draw(twister, seed, n, [&](std::uint32_t index) { product *= factors[index]; });
  return product;
}

// Paths side by side: each path's product is a chain of n dependent multiplications, which
// alone leaves the multiplier idle most of the time; several paths' chains, interleaved,
// keep it busy. Each path is still drawn and multiplied in its own order, so its final value
// is bit for bit the one final_value gives.
constexpr int kLanes = 4;
// Longer series are drawn path by path: their drawn indices would not stay in the cache.
constexpr std::ptrdiff_t kLongestInterleaved = 1 << 16;

// Final values of the kLanes paths seeded first_seed, first_seed + 1, ...; `drawn` holds
// kLanes rows of n + BlockTwister::kWords indices: the compaction writes every candidate of a
// block, past the lane's last draw too, and the slack takes those. n is at least 2.
VELMORA_WIDER_VECTORS
void final_values_of_lanes(BlockTwister* twisters, std::uint32_t* drawn, const double* factors, std::ptrdiff_t n,
                           std::uint32_t first_seed, double* finals) {
  const std::ptrdiff_t row = n + BlockTwister::kWords;
  std::uint32_t seeds[kLanes];
  for (int l = 0; l < kLanes; ++l) seeds[l] = first_seed + static_cast<std::uint32_t>(l);
  BlockTwister::seed_lanes<kLanes>(twisters, seeds);
  // The draws as for_each_seeded_draw makes them, the lanes' rejections interleaved. A lane
  // that has all its draws compacts what its twister last made into its row's slack, where
  // nothing is read: the loop stays one loop over the lanes.
  const auto rng = static_cast<std::uint32_t>(n - 1);
  const std::uint32_t mask = covering_mask(rng);
  std::ptrdiff_t filled[kLanes] = {};
  bool pending = true;
  while (pending) {
    const std::uint32_t* words[kLanes];
    std::uint32_t* into[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      std::uint32_t* lane = drawn + l * row;
      if (filled[l] < n) {
        words[l] = twisters[l].next_block();
        into[l] = lane + filled[l];
      } else {
        words[l] = twisters[l].last_block();
        into[l] = lane + n;
      }
    }
    std::ptrdiff_t count[kLanes] = {};
    for (int j = 0; j < BlockTwister::kWords; ++j) {
      for (int l = 0; l < kLanes; ++l) {
        const std::uint32_t value = words[l][j] & mask;
        into[l][count[l]] = value;
        count[l] += value <= rng;
      }
    }
    pending = false;
    for (int l = 0; l < kLanes; ++l) {
      if (filled[l] < n) filled[l] = std::min<std::ptrdiff_t>(filled[l] + count[l], n);
      pending = pending || filled[l] < n;
    }
  }
  double product[kLanes];
  for (int l = 0; l < kLanes; ++l) product[l] = 1.0;
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    for (int l = 0; l < kLanes; ++l) product[l] *= factors[drawn[l * row + j]];
  }
  for (int l = 0; l < kLanes; ++l) finals[l] = product[l];
}

}  // namespace

void legacy_resample_indices(std::uint32_t seed, std::ptrdiff_t n, std::int64_t* out) {
  if (n <= 0) return;
  require_drawable(n);
  BlockTwister twister;
  std::ptrdiff_t j = 0;
  for_each_draw(twister, seed, n, [&](std::uint32_t index) { out[j++] = index; });
}

double bootstrap_final_value(const double* x, std::ptrdiff_t n, std::uint32_t seed) {
  require_drawable(n);
  BlockTwister twister;
  const std::vector<double> factors = one_plus(x, n);
  return final_value(twister, factors.data(), n, seed);
}

void bootstrap_final_values(const double* x, std::ptrdiff_t n, std::int64_t count,
                            std::uint32_t first_seed, double* finals,
                            const std::function<void()>& poll) {
  require_drawable(n);
  if (count > 0 && static_cast<std::uint64_t>(first_seed) + static_cast<std::uint64_t>(count - 1) >
                       0xFFFFFFFFull) {
    throw std::invalid_argument("Seed must be between 0 and 2**32 - 1");
  }
  const std::vector<double> factors = one_plus(x, n);
  std::int64_t k = 0;
  if (n > 1 && n <= kLongestInterleaved) {
    std::vector<BlockTwister> twisters(kLanes);
    std::vector<std::uint32_t> drawn(static_cast<std::size_t>(n + BlockTwister::kWords) * kLanes);
    for (; k + kLanes <= count; k += kLanes) {
      if (poll) {
        for (int l = 0; l < kLanes; ++l) poll();
      }
      final_values_of_lanes(twisters.data(), drawn.data(), factors.data(), n, first_seed + static_cast<std::uint32_t>(k),
                            finals + k);
    }
  }
  BlockTwister twister;
  for (; k < count; ++k) {
    if (poll) poll();
    finals[k] = final_value(twister, factors.data(), n, first_seed + static_cast<std::uint32_t>(k));
  }
}

void bootstrap_path(const double* x, std::ptrdiff_t n, std::uint32_t seed, double* sample,
                    double* cumprod) {
  require_drawable(n);
  BlockTwister twister;
  std::ptrdiff_t j = 0;
  double product = 1.0;
  for_each_draw(twister, seed, n, [&](std::uint32_t index) {
    sample[j] = x[index];
    product *= 1.0 + x[index];
    cumprod[j] = product;
    ++j;
  });
}

bool numpy_isclose(double value, double target, double rtol, double atol) {
  if (std::isnan(value) || std::isnan(target)) return false;
  if (std::isinf(value) || std::isinf(target)) return value == target;
  return std::fabs(value - target) <= atol + rtol * std::fabs(target);
}

std::ptrdiff_t first_close_path(const double* finals, std::int64_t count, double target) {
  for (std::int64_t i = 0; i < count; ++i) {
    if (numpy_isclose(finals[i], target, 0.001, 0.001)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

double activity_weight(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride) {
  std::ptrdiff_t active = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) active += x[i * stride] != 0.0;
  return static_cast<double>(active) / static_cast<double>(n);
}

void straight_line_extrapolation(double mean, double sd, std::ptrdiff_t m, double* line,
                                 double* upper, double* lower) {
  for (std::ptrdiff_t t = 0; t < m; ++t) {
    const double td = static_cast<double>(t);
    line[t] = mean * td + 1.0;
    upper[t] = 2.0 * std::sqrt(td) * sd + line[t];
    // numpy evaluates -2 * sqrt(t) * sd as (-2 * sqrt(t)) * sd
    lower[t] = (-2.0 * std::sqrt(td)) * sd + line[t];
  }
}

}  // namespace velmora::core
