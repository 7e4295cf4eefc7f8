#pragma once

// Small helpers shared by the engine's C++ tests.

#include "core/kernels.hpp"
#include "core/matrix.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velora::test {

// Runs f and returns the message of the E it throws; records a failure when it
// throws nothing or something else.
template <typename E, typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw a different exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "threw nothing";
    return {};
}

// Whether this CPU runs a kernel variant of the build; every variant's tests are
// instantiated, and those of a variant it does not run skip with the reason below,
// which the test command counts.
inline bool runs_here(const Kernels* variant) {
    const std::vector<const Kernels*> runnable = runnable_kernels();
    return std::find(runnable.begin(), runnable.end(), variant) != runnable.end();
}
inline std::string not_runnable(const Kernels* variant) {
    return std::string(variant->name) + ": not runnable on this CPU";
}

inline std::string describe(const Matrix& m) {
    std::ostringstream out;
    out << m.rows() << "x" << m.cols() << " [";
    for (Eigen::Index k = 0; k < m.size(); ++k) out << (k ? ", " : "") << m.data()[k];
    out << "]";
    return out.str();
}

// Same shape and the same bytes in every element.
inline ::testing::AssertionResult same_bits(const Matrix& expected, const Matrix& actual) {
    if (expected.rows() == actual.rows() && expected.cols() == actual.cols() &&
        (expected.size() == 0 ||
         std::memcmp(expected.data(), actual.data(), sizeof(float) * static_cast<std::size_t>(expected.size())) == 0))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n  actual " << describe(actual);
}

// Same shape, equal values with equal signs (so +0 and -0 differ), NaN where NaN.
inline ::testing::AssertionResult identical(const Matrix& expected, const Matrix& actual) {
    bool same = expected.rows() == actual.rows() && expected.cols() == actual.cols();
    for (Eigen::Index k = 0; same && k < expected.size(); ++k) {
        const float e = expected.data()[k], a = actual.data()[k];
        same = (std::isnan(e) && std::isnan(a)) || (e == a && std::signbit(e) == std::signbit(a));
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n  actual " << describe(actual);
}

inline Matrix filled(Eigen::Index rows, Eigen::Index cols, float value) { return Matrix::Constant(rows, cols, value); }

// The central difference, with steps of 1e-6, of objective() in every element
// of `slot`, a double matrix the objective reads.
template <typename DoubleMatrix, typename Objective>
DoubleMatrix central_differences(DoubleMatrix& slot, Objective&& objective) {
    constexpr double step = 1e-6;
    DoubleMatrix result(slot.rows(), slot.cols());
    for (Eigen::Index k = 0; k < slot.size(); ++k) {
        const double kept = slot.data()[k];
        slot.data()[k] = kept + step;
        const double up = objective();
        slot.data()[k] = kept - step;
        const double down = objective();
        slot.data()[k] = kept;
        result.data()[k] = (up - down) / (2.0 * step);
    }
    return result;
}

inline Matrix random_matrix(Eigen::Index rows, Eigen::Index cols, std::mt19937& rng, float low = -1.0f,
                            float high = 1.0f) {
    std::uniform_real_distribution<float> draw(low, high);
    Matrix m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = draw(rng);
    return m;
}

// The exit status of `body()` run in a child made by fork(), or -1 when the
// child ended otherwise: killed by its alarm when it hung.
template <typename Body>
int in_a_forked_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velora::test
