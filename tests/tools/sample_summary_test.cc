// The sample tool's summary: the area-weighted mean total cloud cover of each
// step of a sample run, checked against the values reclist prints and
// Gaussian weights computed here from the Legendre polynomial's coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/grid.h"
#include "sample/history.h"
#include "support/record_file.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

// P_n as a polynomial: P_n(x) = 2^-n sum_k (-1)^k C(n, k) C(2n - 2k, n) x^(n - 2k),
// its coefficients indexed by the power.
std::vector<double> legendre_coefficients(int n) {
  auto choose = [](int a, int b) {
    double c = 1.0;
    for (int i = 1; i <= b; ++i) c = c * (a - b + i) / i;
    return c;
  };
  std::vector<double> c(static_cast<std::size_t>(n + 1), 0.0);
  for (int k = 0; 2 * k <= n; ++k) {
    c[static_cast<std::size_t>(n - 2 * k)] = (k % 2 ? -1.0 : 1.0) * choose(n, k) * choose(2 * n - 2 * k, n) / std::ldexp(1.0, n);
  }
  return c;
}

double evaluate(const std::vector<double>& c, double x) {
  double v = 0.0;
  for (std::size_t k = c.size(); k-- > 0;) v = v * x + c[k];
  return v;
}

// The Gauss-Legendre weights of n rows, south to north: the roots of P_n by
// bisection between sign changes on a fine mesh, and 2 / ((1 - x^2) P_n'(x)^2).
std::vector<double> weights_from_coefficients(int n) {
  const std::vector<double> p = legendre_coefficients(n);
  std::vector<double> dp;
  for (std::size_t k = 1; k < p.size(); ++k) dp.push_back(static_cast<double>(k) * p[k]);
  std::vector<double> w;
  constexpr int mesh = 4000;
  for (int j = 0; j < mesh; ++j) {
    double a = -1.0 + 2.0 * j / mesh, b = -1.0 + 2.0 * (j + 1) / mesh;
    if (evaluate(p, a) == 0.0) b = a;
    else if (evaluate(p, a) * evaluate(p, b) > 0.0 || evaluate(p, b) == 0.0) continue;
    for (int i = 0; i < 200 && a != b; ++i) {
      const double m = 0.5 * (a + b);
      (evaluate(p, a) * evaluate(p, m) <= 0.0 ? b : a) = m;
    }
    const double x = a, d = evaluate(dp, x);
    w.push_back(2.0 / ((1.0 - x * x) * d * d));
  }
  return w;
}

// The weights of a few rows, checked by hand against the closed forms of the
// roots (n = 3: 5/9, 8/9, 5/9; n = 4: (18 -+ sqrt 30) / 36).
TEST(SampleSummary, WeightsOfTheCheckAreTheGaussLegendreWeights) {
  const std::vector<double> three = weights_from_coefficients(3), four = weights_from_coefficients(4);
  ASSERT_EQ(three.size(), 3u);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_NEAR(three[0], 5.0 / 9.0, 1e-12);
  EXPECT_NEAR(three[1], 8.0 / 9.0, 1e-12);
  EXPECT_NEAR(four[0], (18.0 - std::sqrt(30.0)) / 36.0, 1e-12);
  EXPECT_NEAR(four[1], (18.0 + std::sqrt(30.0)) / 36.0, 1e-12);
  EXPECT_EQ(weights_from_coefficients(7).size(), 7u);
}

// The tools' own weights (Newton's method on the recurrence) agree with these
// for every row count up to 20.
TEST(SampleSummary, ToolWeightsAgreeWithTheCheck) {
  for (int n = 1; n <= 20; ++n) {
    const std::vector<double> mine = weights_from_coefficients(n), tools = tools::gaussian_weights(n);
    ASSERT_EQ(mine.size(), tools.size()) << n;
    for (std::size_t k = 0; k < mine.size(); ++k) EXPECT_NEAR(tools[k], mine[k], 1e-11) << n << " " << k;
  }
}

// The rows of the "CLDS" field of one step from the points reclist --csv
// prints (every point, the repeated last longitude included).
std::vector<std::vector<double>> csv_rows(const std::string& dir, long long step) {
  RunResult r = run_tool("reclist", {"--csv", "--repeated", "--name", "CLDS", "--step", std::to_string(step), "clds.rec"},
                         dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<double>> rows;
  std::string last_latitude;
  const std::vector<std::string> lines = split_lines(r.out);
  EXPECT_EQ(lines.empty() ? "" : lines[0], "latitude,longitude,CLDS");
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string latitude = lines[k].substr(0, lines[k].find(','));
    if (rows.empty() || latitude != last_latitude) rows.emplace_back();
    last_latitude = latitude;
    rows.back().push_back(std::strtod(lines[k].c_str() + lines[k].rfind(',') + 1, nullptr));
  }
  return rows;
}

std::string summary_line(long long step, double mean) {
  char line[100];
  std::snprintf(line, sizeof line, "step %8lld: mean total cloud cover %.4f (area-weighted)", step, mean);
  return line;
}

// An even and an odd number of rows (the odd one has a row on the equator).
TEST(SampleSummary, IsTheGaussianWeightedMeanOfTheValuesReclistPrints) {
  for (const char* grid : {"17x8", "13x7"}) {
    SCOPED_TRACE(grid);
    TempDir dir;
    RunResult made = run_program(program_path("nephrun-sample"),
                                 {"--grid", grid, "--levels", "12", "--steps", "3", dir.path()}, dir.path());
    ASSERT_TRUE(made.exited_normally()) << made.err;
    RunResult run = run_program(program_path("nephrun"), sample::command_arguments("", "nephrun.log"), dir.path());
    ASSERT_TRUE(run.exited_normally()) << run.err;
    RunResult s = run_program(program_path("nephrun-sample"), {"--summary", "clds.rec"}, dir.path());
    ASSERT_TRUE(s.exited_normally()) << s.err;
    const std::vector<std::string> lines = split_lines(s.out);
    ASSERT_EQ(lines.size(), 3u) << s.out;

    bool plain_mean_differs = false;
    for (const std::string& line : lines) {
      const long long step = std::atoll(line.c_str() + 5);
      const std::vector<std::vector<double>> rows = csv_rows(dir.path(), step);
      const std::vector<double> w = weights_from_coefficients(static_cast<int>(rows.size()));
      ASSERT_EQ(w.size(), rows.size());
      double weighted = 0.0, total_weight = 0.0, plain = 0.0;
      std::size_t points = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        // The last point repeats the first and is counted once.
        ASSERT_EQ(rows[r].back(), rows[r].front());
        double row = 0.0;
        for (std::size_t i = 0; i + 1 < rows[r].size(); ++i) row += rows[r][i];
        const double distinct = static_cast<double>(rows[r].size() - 1);
        weighted += w[r] * row / distinct;
        total_weight += w[r];
        plain += row;
        points += rows[r].size() - 1;
      }
      EXPECT_EQ(line, summary_line(step, weighted / total_weight));
      plain_mean_differs = plain_mean_differs || line != summary_line(step, plain / static_cast<double>(points));
    }
    // The sample's cloud depends on latitude, so the plain mean would show.
    EXPECT_TRUE(plain_mean_differs) << s.out;
  }
}

// The fields of one name in a file, in file order, as the record library
// unpacks them.
std::vector<std::vector<double>> fields_of(const std::string& path, const char* name, std::vector<long long>* levels) {
  std::vector<std::vector<double>> fields;
  const long n = read_fields_through_library(path, [&](const std::int64_t* label, const double* values, long count) {
    if (std::memcmp(&label[2], name, 4) != 0) return;
    fields.emplace_back(values, values + count);
    if (levels) levels->push_back(label[3]);
  });
  EXPECT_GT(n, 0) << path;
  return fields;
}

// The sample's stratosphere is dry and cloud-free: at every point and level
// whose pressure (from the eta coordinate of the sample's cards, A + B ps)
// is below 100 hPa the specific humidity is a few ppmv (1 ppmv of water
// vapour is 6.2e-7 kg/kg) and the program diagnoses no cloud, while the
// troposphere below keeps its cloud.
TEST(SampleHistory, StratosphereIsDryAndWithoutCloud) {
  TempDir dir;
  sample::HistoryOptions o;
  o.ilg = 17;
  o.ilat = 8;
  o.steps = 3;
  sample::write_history(dir.path(), o);
  ASSERT_EQ(o.coord, " ETA");
  RunResult run = run_program(program_path("nephrun"), sample::command_arguments("", "nephrun.log"), dir.path());
  ASSERT_TRUE(run.exited_normally()) << run.err;

  std::vector<long long> shum_levels, icld_levels;
  const auto lnsp = fields_of(dir.file("lnsp.rec"), "LNSP", nullptr);
  const auto shum = fields_of(dir.file("shum.rec"), "SHUM", &shum_levels);
  const auto icld = fields_of(dir.file("icld.rec"), "ICLD", &icld_levels);
  const std::size_t nlev = static_cast<std::size_t>(o.levels);
  ASSERT_EQ(lnsp.size(), 3u);
  ASSERT_EQ(shum.size(), 3 * nlev);
  ASSERT_EQ(icld.size(), 3 * nlev);
  ASSERT_EQ(shum_levels, icld_levels);

  // Pressure of level code c (eta = c / 1000) over surface pressure ps (Pa).
  const double etoit = o.plid / 101320.0;
  auto pressure = [&](long long code, double ps) {
    const double eta = static_cast<double>(code) * 0.001, x = (eta - etoit) / (1.0 - etoit), b = x * x;
    return (eta - b) * 101320.0 + b * ps;
  };
  constexpr double kPpmv = 6.2e-7;
  double strat_sum = 0.0, strat_max = 0.0, strat_cloud = 0.0, trop_cloud = 0.0;
  std::size_t strat_points = 0;
  for (std::size_t step = 0; step < 3; ++step) {
    for (std::size_t l = 0; l < nlev; ++l) {
      const std::size_t k = step * nlev + l;
      for (std::size_t ij = 0; ij < lnsp[step].size(); ++ij) {
        const double p = pressure(shum_levels[k], 100.0 * std::exp(lnsp[step][ij]));
        if (p < 10000.0) {
          strat_sum += shum[k][ij];
          strat_max = std::max(strat_max, shum[k][ij]);
          strat_cloud = std::max(strat_cloud, icld[k][ij]);
          ++strat_points;
        } else if (p > 30000.0) {
          trop_cloud = std::max(trop_cloud, icld[k][ij]);
        }
      }
    }
  }
  ASSERT_GE(strat_points, 3 * 7 * lnsp[0].size());  // the top seven levels at least
  EXPECT_LE(strat_max, 10.0 * kPpmv);
  EXPECT_GE(strat_sum / static_cast<double>(strat_points), 2.0 * kPpmv);
  EXPECT_LT(strat_cloud, 0.001);
  EXPECT_GT(trop_cloud, 0.5);
}

}  // namespace
}  // namespace nephrun::testing
