#include "cox.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace dorvemat {

CoxRiskSets::CoxRiskSets(const Vector& time, const Vector& status, const Vector& weights_)
    : weights(weights_) {
    const auto n = time.size();
    if (status.size() != n || weights_.size() != n) {
        throw std::invalid_argument("time, status and weights must have the same length");
    }
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return time(a) < time(b); });
    group_of.resize(order.size());
    weighted_status = status.cwiseProduct(weights_);
    std::vector<double> group_events;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || time(order[k]) != time(order[k - 1])) {
            group_start.push_back(static_cast<int>(k));
            group_events.push_back(0.0);
        }
        group_of[k] = static_cast<int>(group_start.size()) - 1;
        group_events.back() += weighted_status(order[k]);
    }
    events = Eigen::Map<const Vector>(group_events.data(), static_cast<Eigen::Index>(group_events.size()));
}

CoxPartialLikelihood::CoxPartialLikelihood(RiskSetsPtr risk_sets, const Vector& eta) : sets(std::move(risk_sets)) {
    const auto n = sets->size();
    if (eta.size() != n) throw std::invalid_argument("eta must have one entry per observation");
    const double top = eta.maxCoeff();
    risk = sets->weights.array() * (eta.array() - top).exp();
    const auto groups = static_cast<Eigen::Index>(sets->group_start.size());
    // S_g: the reverse cumulative sum of e over the sorted observations, read
    // at the first position of each group.
    Vector S(groups);
    double tail = 0.0;
    for (Eigen::Index k = n - 1, g = groups - 1; k >= 0; --k) {
        tail += risk(sets->order[static_cast<std::size_t>(k)]);
        if (g >= 0 && sets->group_start[static_cast<std::size_t>(g)] == k) S(g--) = tail;
    }
    value_ = -sets->weighted_status.dot(eta);
    inverse_square = Vector::Zero(groups);
    Vector a = Vector::Zero(groups);
    for (Eigen::Index g = 0; g < groups; ++g) {
        const double D = sets->events(g);
        if (D == 0.0) continue;
        value_ += D * (std::log(S(g)) + top);
        a(g) = D / S(g);
        inverse_square(g) = a(g) / S(g);
    }
    // Σ_{g' ≤ g} D/S and Σ_{g' ≤ g} D/S², forward over the groups.
    cumulative_a.resize(n);
    gradient_.resize(n);
    diagonal_.resize(n);
    double sum_a = 0.0, sum_b = 0.0;
    int current = -1;
    for (Eigen::Index k = 0; k < n; ++k) {
        const int g = sets->group_of[static_cast<std::size_t>(k)];
        if (g != current) {
            sum_a += a(g);
            sum_b += inverse_square(g);
            current = g;
        }
        const int i = sets->order[static_cast<std::size_t>(k)];
        cumulative_a(i) = sum_a;
        gradient_(i) = risk(i) * sum_a - sets->weighted_status(i);
        // diag(H)_i = Σ_g D_g(π_{g,i} − π_{g,i}²) = e_i·Σ D/S − e_i²·Σ D/S².
        diagonal_(i) = risk(i) * sum_a - risk(i) * risk(i) * sum_b;
    }
}

Vector CoxPartialLikelihood::hessian_multiply(const Vector& u) const {
    const auto n = sets->size();
    const auto groups = static_cast<Eigen::Index>(sets->group_start.size());
    // s_g(u) = Σ_{i∈R_g} e_i u_i, reverse cumulative sums read at group starts.
    Vector s(groups);
    double tail = 0.0;
    for (Eigen::Index k = n - 1, g = groups - 1; k >= 0; --k) {
        const int i = sets->order[static_cast<std::size_t>(k)];
        tail += risk(i) * u(i);
        if (g >= 0 && sets->group_start[static_cast<std::size_t>(g)] == k) s(g--) = tail;
    }
    Vector result(n);
    double sum = 0.0;
    int current = -1;
    for (Eigen::Index k = 0; k < n; ++k) {
        const int g = sets->group_of[static_cast<std::size_t>(k)];
        if (g != current) {
            sum += inverse_square(g) * s(g);
            current = g;
        }
        const int i = sets->order[static_cast<std::size_t>(k)];
        result(i) = risk(i) * (u(i) * cumulative_a(i) - sum);
    }
    return result;
}

DesignCongruenceOperator::DesignCongruenceOperator(DesignPtr design_, OperatorPtr V_, Vector d_)
    : design(std::move(design_)), V(std::move(V_)), d(std::move(d_)) {
    check_length("the middle operator", V->rows(), design->rows());
    check_length("the middle operator", V->cols(), design->rows());
    check_length("the diagonal", d.size(), design->cols());
}

Vector DesignCongruenceOperator::multiply(const Vector& x) const {
    return design->multiply_transpose(V->multiply(design->multiply(x))) + d.cwiseProduct(x);
}

Matrix DesignCongruenceOperator::multiply_block(const Matrix& X) const {
    Matrix result = design->multiply_transpose_block(V->multiply_block(design->multiply_block(X)));
    result += d.asDiagonal() * X;
    return result;
}

Vector DesignCongruenceOperator::multiply_entries(const Vector& x, const IndexList& rows) const {
    Vector result = design->multiply_transpose_entries(V->multiply(design->multiply(x)), rows);
    for (std::size_t k = 0; k < rows.size(); ++k) result(static_cast<Eigen::Index>(k)) += d(rows[k]) * x(rows[k]);
    return result;
}

Vector DesignCongruenceOperator::diagonal() const {
    const auto p = design->cols();
    Vector result(p);
    // Blocks of columns keep the formed columns to n × 64 numbers.
    const Eigen::Index block = 64;
    for (Eigen::Index start = 0; start < p; start += block) {
        const Eigen::Index size = std::min(block, p - start);
        IndexList positions(static_cast<std::size_t>(size));
        std::iota(positions.begin(), positions.end(), static_cast<int>(start));
        const Matrix columns = design->columns(positions);
        const Matrix product = V->multiply_block(columns);
        result.segment(start, size) = columns.cwiseProduct(product).colwise().sum().transpose();
    }
    return result + d;
}

}  // namespace dorvemat
