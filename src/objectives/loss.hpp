#pragma once

#include "../core/node.hpp"

namespace velora::core {

// Returns the batch loss and, when the prediction wants a gradient, assigns
// (never accumulates) that gradient: this is what seeds the backward pass.
class Loss {
public:
    virtual ~Loss() = default;
    virtual float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) = 0;
    // Throws std::invalid_argument, naming the shapes given, unless a prediction
    // and a target of these shapes fit this loss. compute checks the same.
    virtual void check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                              Eigen::Index target_cols) const;
};

// Throws std::invalid_argument naming both shapes unless they are equal.
void check_target_shape(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                        Eigen::Index target_cols);

// Squared error summed over the outputs, averaged over the rows of the batch.
class MSELoss : public Loss {
public:
    float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) override;
};

// Softmax over each row of logits, then cross-entropy against a row of class
// weights (one-hot or soft labels), averaged over the rows of the batch.
class SoftmaxCrossEntropyLoss : public Loss {
public:
    float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) override;
    // Also refuses a prediction of no classes.
    void check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                      Eigen::Index target_cols) const override;
};

}  // namespace velora::core
