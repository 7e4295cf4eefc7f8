#include "objectives/loss.hpp"

#include "core/exp_log.hpp"

#include <stdexcept>

namespace velora::core {

void check_target_shape(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                        Eigen::Index target_cols) {
    if (prediction_rows != target_rows || prediction_cols != target_cols)
        throw std::invalid_argument("the target's shape " + shape_text(target_rows, target_cols) +
                                    " differs from the prediction's shape " +
                                    shape_text(prediction_rows, prediction_cols));
}

void Loss::check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                        Eigen::Index target_cols) const {
    check_target_shape(prediction_rows, prediction_cols, target_rows, target_cols);
}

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
    if (prediction_cols == 0 && prediction_rows > 0)
        throw std::invalid_argument("a softmax needs at least one class, got a " +
                                    shape_text(prediction_rows, prediction_cols) + " prediction");
}

// loss = Σ (p − t)² / N          p, t N×C, summed in row-major order
// grad = ((p − t) · 2) / N
float MSELoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target) {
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
    for (Eigen::Index i = 0; i < p.rows(); ++i)
        for (Eigen::Index j = 0; j < p.cols(); ++j) {
            const float difference = p(i, j) - target(i, j);
            sum_of_squares = sum_of_squares + difference * difference;
        }
    return sum_of_squares / n;
}

// z′ = z − rowmax(z);  s = Σⱼ exp(z′);  loss = −Σᵢⱼ (z′ − ln s)·t / N     z, t N×C
// grad = (exp(z′) / s − t) / N
// The shifted logits live in the prediction's gradient, which then becomes the
// gradient in place: no N×C temporary, only three N-length arrays.
// The exponentials and logarithms are the engine's own (core/exp_log.hpp), the
// same bits on every machine, and every sum runs along the row in order: a
// vectorised sum would give a row's results that depend on the vector width
// and the row's position.
float SoftmaxCrossEntropyLoss::compute(Node* prediction, const Eigen::Ref<const Matrix>& target) {
    const Matrix& logits = prediction->value;
    check_shapes(logits.rows(), logits.cols(), target.rows(), target.cols());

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
        for (Eigen::Index j = 0; j < cols; ++j) cross_entropy += (shifted(i, j) - row_log(i)) * target(i, j);
    const float n = static_cast<float>(rows);
    const float loss = -cross_entropy / n;

    if (prediction->requires_grad) {
        for (Eigen::Index i = 0; i < rows; ++i)
            for (Eigen::Index j = 0; j < cols; ++j) {
                const float probability = exponential(shifted(i, j)) / row_sum(i);
                shifted(i, j) = ((probability - target(i, j)) / n);
            }
    }
    return loss;
}

}  // namespace velora::core
