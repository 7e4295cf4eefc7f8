/*
 * Turns a caller's sample weights into one double per row and checks that an explicit row order is
 * a permutation. A scalar and an array of weights take separate paths, then meet for two tests on
 * the finished vector: some weight is non-zero, and the magnitudes have a finite sum. The tests
 * run in a deliberate order, because the first that fails decides the message the caller sees.
 * Inputs are only read and no state outlives a call.
 */
#include "model/fit_options.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace velora::core {

namespace {

// A shape as Python prints a tuple: (5,) or (10, 2).
std::string tuple_text(const std::vector<std::int64_t>& shape) {
    // An empty shape gives "()"; only a single extent gets the trailing comma.
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Seventeen significant digits are enough to read a double back exactly; NaN and infinities print
// as text such as nan or inf.
std::string number_text(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// check_array's test, NaN before infinity.
void check_finite(const std::vector<double>& values, const std::string& dtype) {
    // The whole array is scanned for NaN first, so {inf, NaN} is reported as NaN although the
    // infinity comes earlier.
    if (std::any_of(values.begin(), values.end(), [](double w) { return std::isnan(w); }))
        throw std::invalid_argument("Input sample_weight contains NaN.");
    if (std::any_of(values.begin(), values.end(), [](double w) { return std::isinf(w); }))
        throw std::invalid_argument("Input sample_weight contains infinity or a value too large for dtype('" + dtype +
                                    "').");
}

// Expects the caller to have matched the number of values to the shape. Shape (0, 3) stops at the
// sample test and (3, 0) at the feature test, while (3, 2) and the 0-D shape () both get as far as
// the 1-D test.
void check_array_shape(const SampleWeightInput& given, std::int64_t rows) {
    const std::vector<std::int64_t>& shape = given.shape;
    const std::size_t dims = shape.size();
    if (dims >= 3)
        throw std::invalid_argument("Found array with dim " + std::to_string(dims) + ", while dim <= 2 is required.");
    check_finite(given.values, given.dtype);
    if (dims >= 1 && shape[0] == 0)
        throw std::invalid_argument("Found array with 0 sample(s) (shape=" + tuple_text(shape) +
                                    ") while a minimum of 1 is required.");
    if (dims == 2 && shape[1] == 0)
        throw std::invalid_argument("Found array with 0 feature(s) (shape=" + tuple_text(shape) +
                                    ") while a minimum of 1 is required.");
    if (dims != 1)
        throw std::invalid_argument("Sample weights must be 1D array or scalar, got " + std::to_string(dims) +
                                    "D array. Expected either a scalar value or a 1D array of length " +
                                    std::to_string(rows) + ".");
    // Exactly one dimension is left here, so shape[0] exists.
    if (shape[0] != rows)
        throw std::invalid_argument("sample_weight.shape == " + tuple_text(shape) + ", expected " + tuple_text({rows}) +
                                    "!");
}

}  // namespace

std::vector<double> check_sample_weights(const SampleWeightInput& given, std::int64_t rows) {
    std::vector<double> weights;
    if (given.scalar) {
        if (given.values.size() != 1)
            throw std::invalid_argument("a scalar sample weight needs exactly one value, got " +
                                        std::to_string(given.values.size()));
        if (!std::isfinite(given.values[0]))
            throw std::invalid_argument("sample_weight must be a finite number, got " + number_text(given.values[0]));
        // With zero rows this leaves the vector empty, which the all-zero test below then refuses,
        // since all_of is true of an empty range.
        weights.assign(static_cast<std::size_t>(rows), given.values[0]);
    } else {
        // Starting from 1 makes an empty shape stand for one element. Negative extents are refused
        // one by one, as (-2, -3) would otherwise multiply to a plausible 6, and after an overflow
        // no further extent is multiplied in.
        std::int64_t elements = 1;
        bool possible = true;
        for (const std::int64_t extent : given.shape)
            possible = possible && extent >= 0 && !__builtin_mul_overflow(elements, extent, &elements);
        if (!possible || static_cast<std::size_t>(elements) != given.values.size())
            throw std::invalid_argument("sample weights of shape " + tuple_text(given.shape) + " cannot hold " +
                                        std::to_string(given.values.size()) + " values");
        check_array_shape(given, rows);
        weights = given.values;
    }
    if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; }))
        throw std::invalid_argument("Sample weights must contain at least one non-zero number.");
    // A loss divides by the weights' sum: one beyond double's range weighs
    // every row 0, and training would take steps of nothing. Any batch's sum
    // lies within the sum of magnitudes, whatever rows it holds.
    double magnitudes = 0.0;
    // Every weight is finite by now, so an infinite total can only come from the addition
    // overflowing.
    for (const double weight : weights) magnitudes += std::abs(weight);
    if (!std::isfinite(magnitudes))
        throw std::invalid_argument(
            "Sample weights must add up within float64's range, but their magnitudes sum to inf; scale them down.");
    return weights;
}

// Matching length, indices in range and no repeats together prove that every row occurs once, so
// no separate search for missing rows is needed.
void check_row_order(const std::vector<std::int64_t>& order, std::int64_t rows) {
    if (static_cast<std::int64_t>(order.size()) != rows)
        throw std::invalid_argument("order must list each of the " + std::to_string(rows) + " rows once, but it has " +
                                    std::to_string(order.size()) + " entries");
    // Holds where in the order each row was first seen, -1 for not yet. The length test above has
    // already ruled out a negative row count, which the cast would turn into a huge size.
    std::vector<std::int64_t> position(static_cast<std::size_t>(rows), -1);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::int64_t row = order[k];
        if (row < 0 || row >= rows)
            throw std::invalid_argument("order[" + std::to_string(k) + "] is " + std::to_string(row) +
                                        ", not a row index in 0 ... " + std::to_string(rows - 1));
        // For 3 rows and order {2, 0, 2}, k = 0 stores 0 for row 2, and k = 2 finds it there and
        // reports order[0] and order[2]. The range test must come first, as the row is used as an
        // index here.
        std::int64_t& first = position[static_cast<std::size_t>(row)];
        if (first >= 0)
            throw std::invalid_argument("order lists row " + std::to_string(row) + " twice, at order[" +
                                        std::to_string(first) + "] and order[" + std::to_string(k) +
                                        "]; it must list each row once");
        first = static_cast<std::int64_t>(k);
    }
}

}  // namespace velora::core
