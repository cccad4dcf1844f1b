// Reading whole results: read every column of 10 million fixed-size rows
// into values, against a plain memcpy of the same bytes timed in the same
// iterations. Three ways: row by row (RowView::column per cell), column by
// column over blocks of rows (Rows::read_column), and column by column into
// values of each column's own type (read_typed_column), as a caller that
// knows the row type reads them. The reported time is the
// read; the counter "ratio_vs_memcpy" is read time / copy time (wall clock),
// and "cpu_ratio_vs_memcpy" the same in thread CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <span>
#include <type_traits>
#include <vector>

#include "types/rows.h"
#include "types/typed_column.h"

namespace krul {
namespace {

constexpr std::size_t kRows = 10'000'000;

RowType bench_row_type() {
  const char* types[] = {"i32", "f64", "i64", "u16", "f32", "i32range"};
  std::vector<ColumnDef> defs;
  for (const char* t : types) defs.push_back({t, parse_type(t).value(), false});
  return RowType::make("record", defs).value();
}

const Rows& bench_rows() {
  static const Rows rows = [] {
    RowType rt = bench_row_type();
    RowsBuffer part = RowsBuffer::fixed(rt.row_size(), kRows * rt.row_size());
    std::uint32_t x = 12345;
    for (std::uint8_t& b : part.row_data) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    std::vector<RowsBuffer> parts;
    parts.push_back(std::move(part));
    return Rows::from_buffers(std::move(rt), std::move(parts)).value();
  }();
  return rows;
}

struct Sums {
  std::int64_t ints = 0;
  double floats = 0;
  std::size_t cells = 0;
};

// Not inlined into the timing loop, so the sums stay in registers.
[[gnu::noinline]] Sums read_all(const Rows& rows);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Adds a value to the sums.
inline void add(Sums& s, const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::kInt:
      s.ints += v.as_int();
      break;
    case CellValue::Kind::kUint:
      s.ints += static_cast<std::int64_t>(v.as_uint());
      break;
    case CellValue::Kind::kFloat:
      s.floats += v.as_float();
      break;
    case CellValue::Kind::kIPair:
      s.ints += v.as_ipair().first - v.as_ipair().second;
      break;
    default:
      break;
  }
}

// The sum of a block's floats in four running sums: one chain of dependent
// additions would cost the latency of an addition per value, more than the
// read being measured.
template <class T, class Get>
double sum_floats(std::span<const T> block, Get get) {
  double part[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= block.size(); i += 4) {
    for (std::size_t k = 0; k < 4; ++k) part[k] += get(block[i + k]);
  }
  for (; i < block.size(); ++i) part[0] += get(block[i]);
  return (part[0] + part[1]) + (part[2] + part[3]);
}

// Column by column over blocks of rows that stay in the cache; the sums
// switch on the column's kind once per block.
[[gnu::noinline]] Sums read_all_in_blocks(const Rows& rows) {
  constexpr std::size_t kBlock = 256;
  Sums s;
  std::vector<CellValue> values(kBlock, CellValue::null());
  const std::size_t ncols = rows.rtype().num_columns();
  for (std::size_t p = 0; p < rows.num_parts(); ++p) {
    const std::size_t n = rows.buffers()[p].num_rows();
    for (std::size_t first = 0; first < n; first += kBlock) {
      const std::span<CellValue> block(values.data(), std::min(kBlock, n - first));
      for (std::size_t col = 0; col < ncols; ++col) {
        if (!rows.read_column(p, col, first, block)) return s;
        switch (block[0].kind()) {
          case CellValue::Kind::kInt:
            for (const CellValue& v : block) s.ints += v.as_int();
            break;
          case CellValue::Kind::kUint:
            for (const CellValue& v : block) s.ints += static_cast<std::int64_t>(v.as_uint());
            break;
          case CellValue::Kind::kFloat:
            s.floats += sum_floats(std::span<const CellValue>(block),
                                   [](const CellValue& v) { return v.as_float(); });
            break;
          default:
            for (const CellValue& v : block) add(s, v);
            break;
        }
        s.cells += block.size();
      }
    }
  }
  return s;
}

// Reads a block of one column as T and adds it to the sums; false when the
// column does not read as T.
template <class T>
bool add_typed(Sums& s, const Rows& rows, std::size_t part, std::size_t col, std::size_t first,
               std::span<T> block) {
  if (!read_typed_column(rows, part, col, first, block)) return false;
  if constexpr (std::is_floating_point_v<T>) {
    s.floats += sum_floats(std::span<const T>(block), [](T v) { return double{v}; });
  } else {
    for (const T& v : block) {
      if constexpr (std::is_integral_v<T>) {
        s.ints += static_cast<std::int64_t>(v);
      } else {
        s.ints += v[0] - v[1];
      }
    }
  }
  s.cells += block.size();
  return true;
}

// Column by column over blocks of rows, each column read into values of its
// own type; the row type is the benchmark's, known here.
[[gnu::noinline]] Sums read_all_typed(const Rows& rows) {
  constexpr std::size_t kBlock = 256;
  Sums s;
  std::array<std::int32_t, kBlock> i32;
  std::array<double, kBlock> f64;
  std::array<std::int64_t, kBlock> i64;
  std::array<std::uint16_t, kBlock> u16;
  std::array<float, kBlock> f32;
  std::array<std::array<std::int32_t, 2>, kBlock> i32range;
  for (std::size_t p = 0; p < rows.num_parts(); ++p) {
    const std::size_t n = rows.buffers()[p].num_rows();
    for (std::size_t first = 0; first < n; first += kBlock) {
      const std::size_t m = std::min(kBlock, n - first);
      const bool ok = add_typed(s, rows, p, 0, first, std::span(i32).first(m)) &&
                      add_typed(s, rows, p, 1, first, std::span(f64).first(m)) &&
                      add_typed(s, rows, p, 2, first, std::span(i64).first(m)) &&
                      add_typed(s, rows, p, 3, first, std::span(u16).first(m)) &&
                      add_typed(s, rows, p, 4, first, std::span(f32).first(m)) &&
                      add_typed(s, rows, p, 5, first, std::span(i32range).first(m));
      if (!ok) return s;
    }
  }
  return s;
}

// Row by row, a value per cell.
Sums read_all(const Rows& rows) {
  Sums s;
  const std::size_t ncols = rows.rtype().num_columns();
  for (RowView r : rows) {
    for (std::size_t i = 0; i < ncols; ++i) {
      add(s, *r.column(i));
      ++s.cells;
    }
  }
  return s;
}

template <Sums (*Read)(const Rows&)>
void BM_ReadVsMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Rows& rows = bench_rows();
  const UninitBytes& src = rows.buffers()[0].row_data;
  std::vector<std::uint8_t> dst(src.size(), 1);  // touched: no page faults in the copy
  double copy_wall = 0, read_wall = 0, copy_cpu = 0, read_cpu = 0;
  std::size_t cells = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    const double c1 = thread_cpu_seconds();
    Sums s = Read(rows);
    benchmark::DoNotOptimize(s);
    const auto t2 = Clock::now();
    const double c2 = thread_cpu_seconds();
    cells = s.cells;
    copy_wall += std::chrono::duration<double>(t1 - t0).count();
    const double read = std::chrono::duration<double>(t2 - t1).count();
    read_wall += read;
    copy_cpu += c1 - c0;
    read_cpu += c2 - c1;
    state.SetIterationTime(read);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows.len());
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["bytes"] = static_cast<double>(src.size());
  state.counters["memcpy_ms"] = copy_wall / n * 1e3;
  state.counters["ns_per_cell"] = read_wall / n / static_cast<double>(cells) * 1e9;
  // Wall-clock and thread-CPU ratios; on a shared machine the CPU one is
  // the steadier of the two.
  state.counters["ratio_vs_memcpy"] = read_wall / copy_wall;
  state.counters["cpu_ratio_vs_memcpy"] = read_cpu / copy_cpu;
}
BENCHMARK(BM_ReadVsMemcpy<read_all>)
    ->Name("BM_ReadAllColumnsRowByRowVsMemcpy")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_ReadVsMemcpy<read_all_in_blocks>)
    ->Name("BM_ReadAllColumnsInBlocksVsMemcpy")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_ReadVsMemcpy<read_all_typed>)
    ->Name("BM_ReadAllColumnsTypedInBlocksVsMemcpy")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace krul

BENCHMARK_MAIN();
