// Trains two small seeded networks, one per loss, with products large enough
// to run on several threads and every reduction of a training step, and prints
// a hash of the weights, biases and predictions they end with. Every kernel
// variant (BREVIX_KERNELS=avx512, avx2: 16 and 8 lanes) must print the same
// line; scripts/test.sh compares them.

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "model/model.hpp"
#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"
#include "optim/optimizer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <vector>

namespace {

using velora::Matrix;
namespace core = velora::core;
namespace layers = velora::layers;

// 64-bit FNV-1a over the bytes of every matrix.
struct Hash {
    std::uint64_t value = 14695981039346656037ull;
    void add(const Matrix& m) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(m.data());
        for (std::size_t k = 0; k < sizeof(float) * static_cast<std::size_t>(m.size()); ++k)
            value = (value ^ bytes[k]) * 1099511628211ull;
    }
};

Matrix normal_matrix(Eigen::Index rows, Eigen::Index cols, std::mt19937& rng) {
    std::normal_distribution<float> draw;
    Matrix m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = draw(rng);
    return m;
}

std::uint64_t train(bool softmax) {
    core::set_seed(softmax ? 11 : 12);
    std::vector<std::shared_ptr<layers::DenseLayer>> dense = {std::make_shared<layers::DenseLayer>(300, 270),
                                                              std::make_shared<layers::DenseLayer>(270, 70),
                                                              std::make_shared<layers::DenseLayer>(70, 10)};
    core::Model model;
    model.add(dense[0]);
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(dense[1]);
    model.add(std::make_shared<layers::LeakyReLULayer>(0.1f));
    model.add(dense[2]);
    std::shared_ptr<core::Loss> loss;
    if (softmax)
        loss = std::make_shared<core::SoftmaxCrossEntropyLoss>();
    else
        loss = std::make_shared<core::MSELoss>();
    model.compile(std::make_shared<core::Adam>(1e-3f), loss, std::make_shared<core::L2Regularizer>(1e-4f));

    std::mt19937 rng(softmax ? 1 : 2);
    const Matrix X = normal_matrix(600, 300, rng);
    Matrix y = normal_matrix(600, 10, rng);
    if (softmax) y = (y.array() > 0.5f).cast<float>().matrix();
    model.fit(X, y, 2, 100, 0.0f, 10, false);

    Hash hash;
    for (const auto& layer : dense) {
        hash.add(layer->get_weights());
        hash.add(layer->get_bias());
    }
    hash.add(model.predict(X));
    return hash.value;
}

}  // namespace

int main() {
    try {
        std::printf("%016llx %016llx\n", static_cast<unsigned long long>(train(false)),
                    static_cast<unsigned long long>(train(true)));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "train_hash: %s\n", e.what());
        return 1;
    }
}
