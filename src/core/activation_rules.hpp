#pragma once

// Each activation's forward and backward rule, written once for every lane
// type L: a single float (ScalarLanes) or the vector of a kernel variant
// (core/variant/lanes.hpp). The tape's passes, predict's fused products and
// the tests' reference loops all instantiate these, so an activation's
// arithmetic has one home. Every rule is a sequence of single correctly
// rounded operations, and a rule whose function is the engine's own
// (core/exp_log.hpp) applies it lane by lane, so every lane type gives the
// same bits.
//
// A layer's parametric form, x + mix·(f(x) − x) with a learned mix per
// column, is applied around these rules by the passes (core/variant/elementwise.hpp),
// the same for every rule.
//
// A lane type L has Vector and Mask types and zero(), broadcast(float),
// add, subtract, multiply, less, greater, select(mask, then, otherwise) and
// each<f>(x), which applies the scalar function f to every lane.
//
// The kernel variants include this file after their target pragma, and only
// there, so the rules compile for the variant's instructions; each variant
// instantiates them with lane types of its own.
//
// Adding an activation: its name in Activation, its rule below and its place
// in ActivationRules; then its kind (docs/contributing.md, "Adding an activation").

#include "activation_functions.hpp"
#include "exp_log.hpp"

#include <tuple>

namespace velora {

// The rules by name; `none` applies nothing. (core/product.hpp declares it
// for the products, which the kernel variants include before their pragma.)
enum class Activation : int { none, relu, leaky_relu, tanh, sigmoid, gelu, silu, selu, mish };

// ---- relu -------------------------------------------------------------------
// forward:  y = x < 0 ? +0 : x          (keeps −0 and NaN)
// backward: x.grad += x > 0 ? G : 0
struct ReluRule {
    static constexpr Activation rule = Activation::relu;
    static constexpr bool from_output = false;  // backward reads the input
    template <typename L>
    static typename L::Vector forward(typename L::Vector x, typename L::Vector) {
        return L::select(L::less(x, L::zero()), L::zero(), x);
    }
    template <typename L>
    static typename L::Vector backward(typename L::Vector x, typename L::Vector g, typename L::Vector) {
        return L::select(L::greater(x, L::zero()), g, L::zero());
    }
};

// ---- leaky_relu -------------------------------------------------------------
// forward:  y = x > 0 ? x : alpha·x     (0 and NaN go through alpha)
// backward: x.grad += x > 0 ? G : alpha·G
struct LeakyReluRule {
    static constexpr Activation rule = Activation::leaky_relu;
    static constexpr bool from_output = false;
    template <typename L>
    static typename L::Vector forward(typename L::Vector x, typename L::Vector alpha) {
        return L::select(L::greater(x, L::zero()), x, L::multiply(alpha, x));
    }
    template <typename L>
    static typename L::Vector backward(typename L::Vector x, typename L::Vector g, typename L::Vector alpha) {
        return L::select(L::greater(x, L::zero()), g, L::multiply(alpha, g));
    }
};

// ---- tanh -------------------------------------------------------------------
// forward:  y = tanh x                  (the engine's own, core/exp_log.hpp)
// backward: x.grad += G · (1 − y · y)   y the output
struct TanhRule {
    static constexpr Activation rule = Activation::tanh;
    static constexpr bool from_output = true;  // backward reads the output
    template <typename L>
    static typename L::Vector forward(typename L::Vector x, typename L::Vector) {
        return L::template each<hyperbolic_tangent>(x);
    }
    template <typename L>
    static typename L::Vector backward(typename L::Vector y, typename L::Vector g, typename L::Vector) {
        return L::multiply(g, L::subtract(L::broadcast(1.0f), L::multiply(y, y)));
    }
};

// ---- sigmoid ----------------------------------------------------------------
// forward:  y = 1 / (1 + e⁻ˣ)           (the engine's own, core/exp_log.hpp)
// backward: x.grad += (G · y) · (1 − y) y the output
struct SigmoidRule {
    static constexpr Activation rule = Activation::sigmoid;
    static constexpr bool from_output = true;
    template <typename L>
    static typename L::Vector forward(typename L::Vector x, typename L::Vector) {
        return L::template each<logistic>(x);
    }
    template <typename L>
    static typename L::Vector backward(typename L::Vector y, typename L::Vector g, typename L::Vector) {
        return L::multiply(L::multiply(g, y), L::subtract(L::broadcast(1.0f), y));
    }
};

// The rules whose function and derivative are the engine's own
// (core/activation_functions.hpp), both from the input: forward y = f(x),
// backward x.grad += G · f′(x), the derivative rounded to float once.
// Always inlined, as the functions are (see there): a pass's loop becomes
// vector code only with the whole chain in it.
template <Activation name, float (*function)(float), float (*derivative)(float)>
struct SmoothRule {
    static constexpr Activation rule = name;
    static constexpr bool from_output = false;
    template <typename L>
    [[gnu::always_inline]] static typename L::Vector forward(typename L::Vector x, typename L::Vector) {
        return L::template each<function>(x);
    }
    template <typename L>
    [[gnu::always_inline]] static typename L::Vector backward(typename L::Vector x, typename L::Vector g,
                                                              typename L::Vector) {
        return L::multiply(g, L::template each<derivative>(x));
    }
};

// ---- gelu -------------------------------------------------------------------
// forward:  y = x · Φ(x)                Φ the standard normal distribution
// backward: x.grad += G · (Φ(x) + x · φ(x))
using GeluRule = SmoothRule<Activation::gelu, gaussian_error_linear, gaussian_error_linear_derivative>;

// ---- silu -------------------------------------------------------------------
// forward:  y = x · σ(x)                σ the logistic function
// backward: x.grad += G · σ(x) · (1 + x · (1 − σ(x)))
using SiluRule = SmoothRule<Activation::silu, sigmoid_linear, sigmoid_linear_derivative>;

// ---- selu -------------------------------------------------------------------
// forward:  y = x > 0 ? λ·x : λα·(eˣ − 1)    λ = 1.0507009873554805, α = 1.6732632423543772
// backward: x.grad += G · (x > 0 ? λ : λα·eˣ)
using SeluRule = SmoothRule<Activation::selu, scaled_exponential_linear, scaled_exponential_linear_derivative>;

// ---- mish -------------------------------------------------------------------
// forward:  y = x · tanh(softplus(x))   softplus(x) = ln(1 + eˣ)
// backward: x.grad += G · (tanh(s) + x · (1 − tanh²(s)) · σ(x)), s = softplus(x)
using MishRule = SmoothRule<Activation::mish, mish, mish_derivative>;

// Every rule, for the code that serves them all.
using ActivationRules =
    std::tuple<ReluRule, LeakyReluRule, TanhRule, SigmoidRule, GeluRule, SiluRule, SeluRule, MishRule>;

// Whether a rule's forward pass computes a function per element (tanh and the
// rules after it), not just a comparison and a product, and whether its
// backward pass does (a derivative from the input, as the smooth rules'; tanh's
// and the logistic's are products of the output): such passes cost enough to
// share out over threads.
constexpr bool forward_computes_a_function(Activation rule) {
    return rule != Activation::none && rule != Activation::relu && rule != Activation::leaky_relu;
}
constexpr bool backward_computes_a_function(Activation rule) {
    return forward_computes_a_function(rule) && rule != Activation::tanh && rule != Activation::sigmoid;
}

// Calls visit(Rule{}) with the rule named `rule`; returns false for Activation::none.
template <typename Visit, std::size_t i = 0>
bool with_rule(Activation rule, Visit&& visit) {
    if constexpr (i == std::tuple_size_v<ActivationRules>) {
        return false;
    } else {
        using Rule = std::tuple_element_t<i, ActivationRules>;
        if (rule != Rule::rule) return with_rule<Visit, i + 1>(rule, std::forward<Visit>(visit));
        visit(Rule{});
        return true;
    }
}

// The rule named `rule` applied to x, with its scalar alpha; x itself for
// Activation::none, which a product's last write asks for most and finds first.
template <typename L>
typename L::Vector activation_forward(Activation rule, typename L::Vector x, typename L::Vector alpha) {
    if (rule == Activation::none) return x;
    typename L::Vector y = x;
    with_rule(rule, [&](auto chosen) { y = decltype(chosen)::template forward<L>(x, alpha); });
    return y;
}

// One float as a lane type. `Tag` makes a kernel variant's instantiations its
// own (one of its types), so that no baseline code shares them.
template <typename Tag = void>
struct ScalarLanes {
    using Vector = float;
    using Mask = bool;
    static float zero() { return 0.0f; }
    static float broadcast(float x) { return x; }
    static float add(float a, float b) { return a + b; }
    static float subtract(float a, float b) { return a - b; }
    static float multiply(float a, float b) { return a * b; }
    static bool less(float a, float b) { return a < b; }
    static bool greater(float a, float b) { return a > b; }
    static float select(bool mask, float then, float otherwise) { return mask ? then : otherwise; }
    template <float (*f)(float)>
    [[gnu::always_inline]] static float each(float x) {
        return f(x);
    }
};

}  // namespace velora
