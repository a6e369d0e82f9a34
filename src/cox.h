// The negative log partial likelihood of Cox's proportional hazards model
// for right-censored data, Breslow's handling of ties, and its Hessian in
// the linear predictor as a matrix-free operator.
//
// With times t_i, event indicators δ_i, prior weights v_i and the linear
// predictor η, let e_i = v_i·exp(η_i), R_g = {i : t_i ≥ t_g} the risk set of
// the g-th distinct time, S_g = Σ_{i∈R_g} e_i and D_g = Σ_{i : t_i = t_g} v_i δ_i
// the weighted events at it. Breslow's negative log partial likelihood is
//
//     L(η) = Σ_g D_g·log S_g − Σ_i v_i δ_i η_i,
//
// its gradient ∂L/∂η_i = e_i·Σ_{g : t_g ≤ t_i} D_g/S_g − v_i δ_i, and its Hessian
//
//     H = Σ_g D_g·(diag(π_g) − π_g π_gᵀ),   π_{g,i} = e_i·1[t_i ≥ t_g] / S_g,
//
// which is not diagonal. H·u needs, for each distinct time, the risk-set sum
// s_g(u) = Σ_{i∈R_g} e_i u_i, a reverse cumulative sum over the times sorted
// once:
//
//     (H·u)_i = e_i·(u_i·Σ_{g ≤ g(i)} D_g/S_g − Σ_{g ≤ g(i)} (D_g/S_g²)·s_g(u)),
//
// O(n) per product; H·1 = 0 (L does not change when a constant is added to
// η, so the model has no intercept). The exponentials are taken at η minus
// its largest entry; every quantity above is invariant under that shift
// except log S_g, to which it is added back.
#ifndef DORVEMAT_COX_H
#define DORVEMAT_COX_H

#include "operators.h"
#include "design.h"

#include <memory>
#include <vector>

namespace dorvemat {

// The risk-set structure of right-censored data: the order of the times and
// the groups of tied times, fixed once for the data.
class CoxRiskSets {
public:
    // time, status (0/1) and weights have one entry per observation; the
    // caller checks them (finite, non-negative weights).
    CoxRiskSets(const Vector& time, const Vector& status, const Vector& weights);
    std::int64_t size() const { return static_cast<std::int64_t>(order.size()); }

    // Observations by increasing time.
    std::vector<int> order;
    // For each sorted position, its group of tied times; group_start[g] is
    // the first sorted position of group g.
    std::vector<int> group_of;
    std::vector<int> group_start;
    // D_g, the weighted events of each group, and v_i δ_i per observation.
    Vector events;
    Vector weighted_status;
    Vector weights;
};

using RiskSetsPtr = std::shared_ptr<const CoxRiskSets>;

// The partial likelihood's quantities at one linear predictor.
class CoxPartialLikelihood {
public:
    CoxPartialLikelihood(RiskSetsPtr risk_sets, const Vector& eta);

    double value() const { return value_; }
    const Vector& gradient() const { return gradient_; }
    // diag(H), the working weights of a diagonal approximation of H.
    const Vector& diagonal() const { return diagonal_; }
    // H·u for an n-vector u (see the header).
    Vector hessian_multiply(const Vector& u) const;

private:
    RiskSetsPtr sets;
    Vector risk;           // e_i = v_i exp(η_i − max η), by observation
    Vector cumulative_a;   // Σ_{g ≤ g(i)} D_g/S_g, by observation
    Vector inverse_square; // D_g/S_g², by group
    double value_;
    Vector gradient_;
    Vector diagonal_;
};

// H as an n×n operator, sharing the partial likelihood it was made from.
class CoxHessianOperator : public LinearOperator {
public:
    explicit CoxHessianOperator(std::shared_ptr<const CoxPartialLikelihood> likelihood_)
        : likelihood(std::move(likelihood_)) {}
    std::int64_t rows() const override { return likelihood->gradient().size(); }
    std::int64_t cols() const override { return likelihood->gradient().size(); }
    Vector multiply(const Vector& u) const override { return likelihood->hessian_multiply(u); }
    Vector multiply_transpose(const Vector& u) const override { return likelihood->hessian_multiply(u); }

    const std::shared_ptr<const CoxPartialLikelihood> likelihood;
};

// Xdᵀ·V·Xd + diag(d), p×p, for a shared design Xd and a symmetric n×n middle
// operator V, never formed: a product is Xd·x, V applied once, and Xdᵀ of
// the result. The information X̃ᵀHX̃ of a Cox model is this with V = H.
class DesignCongruenceOperator : public LinearOperator {
public:
    DesignCongruenceOperator(DesignPtr design_, OperatorPtr V_, Vector d_);
    std::int64_t rows() const override { return design->cols(); }
    std::int64_t cols() const override { return design->cols(); }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override { return multiply(y); }
    Matrix multiply_block(const Matrix& X) const override;
    // A few entries: V·Xd·x in full, then those rows' columns of Xd only.
    Vector multiply_entries(const Vector& x, const IndexList& rows) const override;
    // x_jᵀ·V·x_j + d_j for every column x_j of Xd, from blocks of columns
    // (V applied to each column once).
    Vector diagonal() const;

    const DesignPtr design;
    const OperatorPtr V;
    const Vector d;
};

}  // namespace dorvemat

#endif
