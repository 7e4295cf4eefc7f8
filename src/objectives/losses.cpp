#include "objectives/loss.hpp"

#include "core/exp_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora::core {

namespace {

// a · ln b as scipy's xlogy: 0 whenever a is 0, whatever b.
double xlogy(float a, float b) { return a == 0.0f ? 0.0 : static_cast<double>(a) * logarithm(b); }

// Nine significant digits tell any two floats apart. At the stream's default of six, a refused
// target of 1.00000012 would be reported as 1, which looks valid.
std::string number_text(float value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

// `takes` completes the sentence "<loss> takes ...". Row and column are counted from 0.
[[noreturn]] void refuse_target(const char* loss, const char* takes, const Eigen::Ref<const Matrix>& target,
                                Eigen::Index i, Eigen::Index j) {
    throw std::invalid_argument(std::string(loss) + " takes " + takes + "; the target at row " + std::to_string(i) +
                                ", column " + std::to_string(j) + " is " + number_text(target(i, j)));
}

// The weighted form of a loss given row by row: `row(i, gradient)` returns ℓᵢ
// and, when `gradient` is not null, writes gᵢ there (float, one per column).
template <typename Row>
double weighted_rows(Node* prediction, const RowWeights& rows, Row&& row) {
    const Eigen::Index n = prediction->value.rows(), cols = prediction->value.cols();
    const bool wants_gradient = prediction->requires_grad;
    // No clearing is needed: each callback writes every column of its row before the scaling below
    // reads it.
    if (wants_gradient) resize_matrix(prediction->grad, n, cols);
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double weight = rows.weights ? rows.weights[i] : 1.0;
        // The row is handed out as a plain pointer and indexed by column, which relies on Matrix
        // storing a row's elements side by side. Null tells the callback to skip the gradient.
        float* gradient = wants_gradient ? prediction->grad.row(i).data() : nullptr;
        sum += weight * row(i, gradient);
        if (!gradient) continue;
        // A row of weight 3 with total 6 has its gradient scaled by 0.5, and a row loss of 4 adds
        // 12 to the sum, so 2 to the result. The product is formed in double and rounded to float
        // once.
        const double scale = weight / rows.total;
        for (Eigen::Index j = 0; j < cols; ++j) gradient[j] = static_cast<float>(scale * gradient[j]);
    }
    return sum / rows.total;
}

// Targets mixed with a uniform share: t·(1 − ε) + ε/n, each operation rounded
// to float; the targets themselves without smoothing.
struct Smoothing {
    float keep;
    float share;
    bool on;

    Smoothing(float label_smoothing, Eigen::Index n)
        : keep(1.0f - label_smoothing), share(label_smoothing / static_cast<float>(n)), on(label_smoothing != 0.0f) {}
    float operator()(float t) const { return on ? t * keep + share : t; }
};

void check_label_smoothing(const char* loss, float label_smoothing) {
    if (!(label_smoothing >= 0.0f && label_smoothing <= 1.0f))
        throw std::invalid_argument(std::string(loss) + " label_smoothing must be in [0, 1], got " +
                                    number_text(label_smoothing));
}

}  // namespace

// ---- an ensemble's prediction ------------------------------------------------------
// For each row i and column j, over the members' outputs z_m = outputs(m·n + i, ·):
// outputs:     mean_m z_mj
// softmax:     ln(mean_m p_mj), p_m = softmax(z_m): with l_mj = ln p_mj and L_j = max_m l_mj,
//              L_j + ln(mean_m exp(l_mj − L_j)), so that no probability underflows to a logarithm of 0
// logistic:    ln(mean_m σ(z_mj)) − ln(mean_m σ(−z_mj)), the logit of the mean probability
//              without the cancellation of 1 − p: each mean in the same log-mean-exp form,
//              of ln σ(z) = −softplus(−z)
// exponential: ln(mean_m exp(z_mj)), in the same form

namespace {

// ln σ(z) = −ln(1 + e^−z), computed as min(z, 0) − ln(1 + e^−|z|).
double log_logistic(float z) {
    const double magnitude = z < 0.0f ? -static_cast<double>(z) : static_cast<double>(z);
    const double smaller = z < 0.0f ? static_cast<double>(z) : 0.0;
    return smaller -
           static_cast<double>(logarithm(static_cast<float>(1.0 + exponential(static_cast<float>(-magnitude)))));
}

// ln(mean of exp(value(m))) over the members, stably.
template <typename Value>
double log_mean_exp(Eigen::Index members, Value&& value) {
    double top = -std::numeric_limits<double>::infinity();
    for (Eigen::Index m = 0; m < members; ++m) top = std::max(top, value(m));
    if (!std::isfinite(top)) return top;
    double sum = 0.0;
    for (Eigen::Index m = 0; m < members; ++m) sum += exponential(static_cast<float>(value(m) - top));
    return top + logarithm(static_cast<float>(sum / static_cast<double>(members)));
}

}  // namespace

void combine_members(MemberMean mean, const Eigen::Ref<const Matrix>& outputs, Eigen::Index members,
                     Eigen::Ref<Matrix> result) {
    const Eigen::Index n = result.rows(), cols = result.cols();
    auto z = [&](Eigen::Index m, Eigen::Index i, Eigen::Index j) { return outputs(m * n + i, j); };
    std::vector<double> log_sums(static_cast<std::size_t>(members));
    for (Eigen::Index i = 0; i < n; ++i) {
        if (mean == MemberMean::softmax)
            for (Eigen::Index m = 0; m < members; ++m) {
                const auto row = outputs.row(m * n + i);
                const float top = cols > 0 ? row.maxCoeff() : 0.0f;
                float sum = 0.0f;
                for (Eigen::Index j = 0; j < cols; ++j) sum = sum + exponential(row(j) - top);
                log_sums[static_cast<std::size_t>(m)] = static_cast<double>(top) + logarithm(sum);
            }
        for (Eigen::Index j = 0; j < cols; ++j) {
            double value = 0.0;
            switch (mean) {
                case MemberMean::outputs:
                    for (Eigen::Index m = 0; m < members; ++m) value += z(m, i, j);
                    value /= static_cast<double>(members);
                    break;
                case MemberMean::softmax:
                    value = log_mean_exp(members, [&](Eigen::Index m) {
                        return static_cast<double>(z(m, i, j)) - log_sums[static_cast<std::size_t>(m)];
                    });
                    break;
                case MemberMean::logistic:
                    value = log_mean_exp(members, [&](Eigen::Index m) { return log_logistic(z(m, i, j)); }) -
                            log_mean_exp(members, [&](Eigen::Index m) { return log_logistic(-z(m, i, j)); });
                    break;
                case MemberMean::exponential:
                    value = log_mean_exp(members, [&](Eigen::Index m) { return static_cast<double>(z(m, i, j)); });
                    break;
            }
            result(i, j) = static_cast<float>(value);
        }
    }
}

// The loss loops index the target by the prediction's bounds, so equal shapes are what keeps those
// reads inside it.
void check_target_shape(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                        Eigen::Index target_cols) {
    if (prediction_rows != target_rows || prediction_cols != target_cols)
        throw std::invalid_argument("the target's shape " + shape_text(target_rows, target_cols) +
                                    " differs from the prediction's shape " +
                                    shape_text(prediction_rows, prediction_cols));
}

// The compute methods reach this through the virtual call, so an override changes what they accept
// as well.
void Loss::check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                        Eigen::Index target_cols) const {
    check_target_shape(prediction_rows, prediction_cols, target_rows, target_cols);
}

void Loss::check_targets(const Eigen::Ref<const Matrix>&) const {}

float Loss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target) {
    // The call is virtual and lands in the derived class's weighted form. The sum stays in double
    // until this last narrowing to float.
    return static_cast<float>(compute(prediction, target, {nullptr, static_cast<double>(prediction->value.rows())}));
}

// The label-column case has to be tested first, since the general check would also refuse it, but
// with the shapes alone. A 32×10 prediction against a 32×1 target gets the longer message.
void SoftmaxCrossEntropyLoss::check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols,
                                           Eigen::Index target_rows, Eigen::Index target_cols) const {
    // One column against several classes is most often a column of class labels.
    if (target_cols == 1 && prediction_cols > 1 && target_rows == prediction_rows) {
        const std::string classes = std::to_string(prediction_cols);
        const std::string shapes = "the target's shape " + shape_text(target_rows, target_cols) +
                                   " differs from the prediction's shape " +
                                   shape_text(prediction_rows, prediction_cols);
        const std::string fix = "one-hot encode the labels (in Python, numpy.eye(" + classes +
                                ", dtype=numpy.float32)[labels]) or use brevix_sklearn's MLPClassifier, which takes "
                                "labels as they are";
        throw std::invalid_argument(shapes + ": a softmax loss takes a row of " + classes +
                                    " class probabilities per sample, not a class label; " + fix);
    }
    check_target_shape(prediction_rows, prediction_cols, target_rows, target_cols);
    // No columns are accepted only when there are no rows either. The weighted form counts on this
    // when it takes each row's maximum, which needs at least one element.
    if (prediction_cols == 0 && prediction_rows > 0)
        throw std::invalid_argument("a softmax needs at least one class, got a " +
                                    shape_text(prediction_rows, prediction_cols) + " prediction");
}

// loss = Σ (p − t)² / N          p, t N×C, summed in row-major order
// grad = ((p − t) · 2) / N
float MSELoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target) {
    // The halved form has no float loop here: the base class calls back into the weighted overload
    // with every weight 1.
    if (half_) return Loss::compute(prediction, target);
    const Matrix& p = prediction->value;
    check_shapes(p.rows(), p.cols(), target.rows(), target.cols());
    const float n = static_cast<float>(p.rows());
    if (prediction->requires_grad) {
        resize_matrix(prediction->grad, target.rows(), target.cols());
        prediction->grad.array() = ((p.array() - target.array()) * 2.0f) / n;
    }
    // One running sum in a fixed order, not a vectorised reduction, whose
    // partial sums would depend on the vector width.
    float sum_of_squares = 0.0f;
    // The sum is kept in float, so its last bits can differ from those of the weighted overload,
    // which adds in double.
    for (Eigen::Index i = 0; i < p.rows(); ++i)
        for (Eigen::Index j = 0; j < p.cols(); ++j) {
            const float difference = p(i, j) - target(i, j);
            sum_of_squares = sum_of_squares + difference * difference;
        }
    return sum_of_squares / n;
}

double MSELoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) {
    const Matrix& p = prediction->value;
    check_shapes(p.rows(), p.cols(), target.rows(), target.cols());
    const double outputs = static_cast<double>(p.cols());
    return weighted_rows(prediction, rows, [&](Eigen::Index i, float* gradient) {
        double sum_of_squares = 0.0;
        for (Eigen::Index j = 0; j < p.cols(); ++j) {
            const float difference = p(i, j) - target(i, j);
            sum_of_squares += static_cast<double>(difference) * difference;
            // For two outputs with differences 1 and 3, the plain form gives loss 10 and gradient
            // (2, 6); the halved form gives 0.5 · 10 / 2 = 2.5 and gradient (1, 3).
            if (gradient) gradient[j] = half_ ? difference : difference * 2.0f;
        }
        return half_ ? 0.5 * sum_of_squares / outputs : sum_of_squares;
    });
}

// z′ = z − rowmax(z);  s = Σⱼ exp(z′);  loss = −Σᵢⱼ (z′ − ln s)·t / N     z, t N×C
// grad = (exp(z′) / s − t) / N
// The shifted logits live in the prediction's gradient, which then becomes the
// gradient in place: no N×C temporary, only three N-length arrays.
// The exponentials and logarithms are the engine's own (core/exp_log.hpp), the
// same bits on every machine, and every sum runs along the row in order: a
// vectorised sum would give a row's results that depend on the vector width
// and the row's position.
SoftmaxCrossEntropyLoss::SoftmaxCrossEntropyLoss(float label_smoothing_) : label_smoothing(label_smoothing_) {
    check_label_smoothing("SoftmaxCrossEntropyLoss", label_smoothing);
}

float SoftmaxCrossEntropyLoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target) {
    const Matrix& logits = prediction->value;
    check_shapes(logits.rows(), logits.cols(), target.rows(), target.cols());
    const Smoothing smoothed(label_smoothing, logits.cols());

    Matrix& shifted = prediction->grad;
    resize_matrix(shifted, logits.rows(), logits.cols());
    shifted = logits;
    const Eigen::Index rows = logits.rows(), cols = logits.cols();

    Eigen::ArrayXf row_max(rows), row_sum(rows), row_log(rows);
    if (cols > 0) row_max = shifted.rowwise().maxCoeff().array();
    shifted.array().colwise() -= row_max;
    for (Eigen::Index i = 0; i < rows; ++i) {
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < cols; ++j) sum = sum + exponential(shifted(i, j));
        row_sum(i) = sum;
        row_log(i) = logarithm(sum);
    }

    float cross_entropy = 0.0f;
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) cross_entropy += (shifted(i, j) - row_log(i)) * smoothed(target(i, j));
    const float n = static_cast<float>(rows);
    const float loss = -cross_entropy / n;

    if (prediction->requires_grad) {
        for (Eigen::Index i = 0; i < rows; ++i)
            for (Eigen::Index j = 0; j < cols; ++j) {
                const float probability = exponential(shifted(i, j)) / row_sum(i);
                shifted(i, j) = ((probability - smoothed(target(i, j))) / n);
            }
    }
    return loss;
}

// Row by row, the same terms: ℓᵢ = −Σⱼ (z′ᵢⱼ − ln sᵢ)·tᵢⱼ, gᵢ = exp(z′ᵢ) / sᵢ − tᵢ.
double SoftmaxCrossEntropyLoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target,
                                        const RowWeights& rows) {
    const Matrix& logits = prediction->value;
    check_shapes(logits.rows(), logits.cols(), target.rows(), target.cols());
    const Smoothing smoothed(label_smoothing, logits.cols());
    return weighted_rows(prediction, rows, [&](Eigen::Index i, float* gradient) {
        const auto z = logits.row(i);
        const float top = z.maxCoeff();
        float sum = 0.0f;
        for (Eigen::Index j = 0; j < z.size(); ++j) sum = sum + exponential(z(j) - top);
        const float log_sum = logarithm(sum);
        double cross_entropy = 0.0;
        for (Eigen::Index j = 0; j < z.size(); ++j) {
            const float shifted = z(j) - top, t = smoothed(target(i, j));
            cross_entropy += static_cast<double>((shifted - log_sum) * t);
            if (gradient) gradient[j] = exponential(shifted) / sum - t;
        }
        return -cross_entropy;
    });
}

BinaryCrossEntropyLoss::BinaryCrossEntropyLoss(float label_smoothing_) : label_smoothing(label_smoothing_) {
    check_label_smoothing("BinaryCrossEntropyLoss", label_smoothing);
}

double BinaryCrossEntropyLoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target,
                                       const RowWeights& rows) {
    const Matrix& z = prediction->value;
    check_shapes(z.rows(), z.cols(), target.rows(), target.cols());
    constexpr float epsilon = std::numeric_limits<float>::epsilon();
    const Smoothing smoothed(label_smoothing, 2);
    return weighted_rows(prediction, rows, [&](Eigen::Index i, float* gradient) {
        double log_likelihood = 0.0;
        for (Eigen::Index j = 0; j < z.cols(); ++j) {
            const float p = logistic(z(i, j)), t = smoothed(target(i, j));
            const float clipped = p < epsilon ? epsilon : (p > 1.0f - epsilon ? 1.0f - epsilon : p);
            log_likelihood += xlogy(t, clipped) + xlogy(1.0f - t, 1.0f - clipped);
            if (gradient) gradient[j] = p - t;
        }
        return -log_likelihood;
    });
}

// The range test is written as a negated "inside" because a NaN compares false with everything,
// and so ends up refused.
void BinaryCrossEntropyLoss::check_targets(const Eigen::Ref<const Matrix>& target) const {
    for (Eigen::Index i = 0; i < target.rows(); ++i)
        for (Eigen::Index j = 0; j < target.cols(); ++j)
            if (!(target(i, j) >= 0.0f && target(i, j) <= 1.0f))
                refuse_target("BinaryCrossEntropyLoss", "targets in [0, 1]", target, i, j);
}

namespace {

// One term of the deviance, t·ln(t / μ) − t + μ, from the log-rate z, its
// rate μ = e^z in float and the target t. In float, t / μ leaves the range of
// normal floats once z is beyond about ±87 (μ overflows, or flushes to zero,
// or t / μ does), and the term became −∞ or NaN where its value is finite.
// There the same term is taken in double from the log-rate instead,
// t·(ln t − z) − t + e^z, which is finite wherever e^z is; elsewhere the float
// form stays as it is, bit for bit. A negative target's NaN stays NaN.
double poisson_term(float z, float t, float rate) {
    const double term = xlogy(t, t / rate) - static_cast<double>(t) + static_cast<double>(rate);
    if (std::isfinite(term) || !(t >= 0.0f)) return term;
    // e^z as the square of e^(z/2), so that it overflows to ∞ only past double's range.
    const double half_rate = exp_log_detail::exp_in_double(exp_log_detail::clamp(0.5 * z, -400.0, 400.0));
    const double log_ratio = t == 0.0f ? 0.0 : static_cast<double>(t) * (logarithm(t) - static_cast<double>(z));
    return log_ratio - static_cast<double>(t) + half_rate * half_rate;
}

}  // namespace

double PoissonLoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) {
    const Matrix& z = prediction->value;
    check_shapes(z.rows(), z.cols(), target.rows(), target.cols());
    return weighted_rows(prediction, rows, [&](Eigen::Index i, float* gradient) {
        double deviance = 0.0;
        for (Eigen::Index j = 0; j < z.cols(); ++j) {
            const float rate = exponential(z(i, j)), t = target(i, j);
            deviance += poisson_term(z(i, j), t, rate);
            if (gradient) gradient[j] = rate - t;
        }
        return deviance;
    });
}

// Scans in row order, so the message names the first bad value. Negative targets pass.
void PoissonLoss::check_targets(const Eigen::Ref<const Matrix>& target) const {
    for (Eigen::Index i = 0; i < target.rows(); ++i)
        for (Eigen::Index j = 0; j < target.cols(); ++j)
            if (!std::isfinite(target(i, j))) refuse_target("PoissonLoss", "finite targets", target, i, j);
}

}  // namespace velora::core
