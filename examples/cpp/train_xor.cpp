// Trains a small network on XOR with the brevix engine alone, no Python:
// two inputs, one hidden ReLU layer, one output, Adam on the squared error.
// Exits 0 only when every prediction lands within 0.1 of its target.

#include <brevix/core/matrix.hpp>
#include <brevix/core/random.hpp>
#include <brevix/layers/activation_layers.hpp>
#include <brevix/layers/dense_layer.hpp>
#include <brevix/model/model.hpp>
#include <brevix/objectives/loss.hpp>
#include <brevix/optim/optimizer.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

// `value` rounded to the 4 decimals it is printed with; a value that rounds to
// zero from below becomes +0 (adding +0 turns -0 into +0), so it prints as
// 0.0000, not -0.0000.
float to_4_decimals(float value) { return std::round(value * 1e4f) / 1e4f + 0.0f; }

int main() {
    using velora::Matrix;
    namespace core = velora::core;
    namespace layers = velora::layers;

    try {
        Matrix X(4, 2);
        // One sample a row.
        // clang-format off
        X << 0, 0,
             0, 1,
             1, 0,
             1, 1;
        // clang-format on
        Matrix y(4, 1);
        y << 0, 1, 1, 0;

        // [start:train]: copied into docs/cpp.md
        core::set_seed(42);  // same seed, same weights, same result on every run
        core::Model model;
        model.add(std::make_shared<layers::DenseLayer>(2, 8));
        model.add(std::make_shared<layers::ReLULayer>());
        model.add(std::make_shared<layers::DenseLayer>(8, 1));
        model.compile(std::make_shared<core::Adam>(0.05f), std::make_shared<core::MSELoss>(), nullptr);

        // One batch of all four rows; the loss keeps falling, so no early stop.
        const int epochs = 500;
        model.fit(X, y, epochs, /*batch_size=*/4, /*tol=*/0.0f, /*n_iter_no_change=*/epochs, /*verbose=*/true);

        const Matrix predicted = model.predict(X);
        // [end:train]
        bool all_close = true;
        std::printf("  x1  x2  target  predicted\n");
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const bool close = std::abs(predicted(i, 0) - y(i, 0)) < 0.1f;
            all_close = all_close && close;
            std::printf("  %2.0f  %2.0f  %6.0f  %9.4f%s\n", X(i, 0), X(i, 1), y(i, 0), to_4_decimals(predicted(i, 0)),
                        close ? "" : "  <- off");
        }
        std::printf(all_close ? "XOR learned\n" : "XOR not learned\n");
        return all_close ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 2;
    }
}
