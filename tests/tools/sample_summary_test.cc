// The sample tool's summary: the area-weighted mean total cloud cover of each
// step of a sample run, checked against the values reclist prints and
// Gaussian weights computed here from the Legendre polynomial's coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/grid.h"
#include "sample/history.h"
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

// The rows of the "CLDS" field of one step as reclist --csv prints them.
std::vector<std::vector<double>> csv_rows(const std::string& dir, long long step) {
  RunResult r = run_tool("reclist", {"--csv", "--name", "CLDS", "--step", std::to_string(step), "clds.rec"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<double>> rows;
  for (const std::string& line : split_lines(r.out)) {
    std::vector<double> row;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) row.push_back(std::strtod(cell.c_str(), nullptr));
    rows.push_back(row);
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

}  // namespace
}  // namespace nephrun::testing
