// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- the sum of squares --------------------------------------------------------

// Σ x[k]² in double: element k goes to sum k mod 32 in order, and the 32
// sums are added in order at the end. Each square is exact (a float's square
// fits a double), and the sums are independent, so whatever the vector width
// the additions are the same, in the same order: the same bits from every
// variant, for any size. Thirty-two sums are enough independent chains of
// additions to keep either variant's adders busy.
double sum_of_squares(const float* __restrict x, Index size) {
    constexpr Index ways = 32;
    double sums[ways] = {};
    Index k = 0;
    for (; k + ways <= size; k += ways)
        for (Index j = 0; j < ways; ++j) {
            const auto value = static_cast<double>(x[k + j]);
            sums[j] += value * value;
        }
    for (Index j = 0; k + j < size; ++j) {
        const auto value = static_cast<double>(x[k + j]);
        sums[j] += value * value;
    }
    double total = 0.0;
    for (const double sum : sums) total += sum;
    return total;
}

}  // namespace
}  // namespace velora
