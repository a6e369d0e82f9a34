// The negative log partial likelihood of Cox's proportional hazards model,
// with Breslow's or Efron's handling of tied event times, strata and
// counting-process (start, stop] data, and its Hessian in the linear
// predictor as a matrix-free operator.
//
// Observation i has an entry time a_i (−∞ without one), an exit time t_i, an
// event indicator δ_i, a stratum, a prior weight v_i and the linear
// predictor η_i; e_i = v_i·exp(η_i). The event groups g are the distinct
// (stratum, event time) pairs; R_g = {i in the stratum of g : a_i < t_g ≤ t_i}
// is the risk set of group g and D_g = {i ∈ R_g : t_i = t_g, δ_i = 1} its
// events, d_g of them with positive weight, w̄_g = Σ_{D_g} v_i / d_g their mean
// weight. With S_g = Σ_{R_g} e_i and E_g = Σ_{D_g} e_i the negative log
// partial likelihood is
//
//     L(η) = Σ_g w̄_g·Σ_{k=0}^{d_g−1} log(S_g − c_k·E_g) − Σ_i v_i δ_i η_i,
//
// with c_k = k/d_g for Efron's approximation (coxph()'s default: the k-th of
// the tied events leaves the risk set by the average share of the tied
// events' risk) and c_k = 0 for Breslow's, where the inner sum is
// d_g·log S_g. Without ties both are the exact partial likelihood; with a
// weighted event count the terms are weighted as coxph() weights them. With
// S_gk = S_g − c_k E_g, the group sums
//
//     a_g = w̄_g Σ_k 1/S_gk,   b_g = w̄_g Σ_k c_k/S_gk,   B_mg = w̄_g Σ_k c_k^m/S_gk²,
//
// give the gradient
//
//     ∂L/∂η_i = e_i·(Σ_{g : i∈R_g} a_g − 1[i∈D] b_{g(i)}) − v_i δ_i
//
// (an event is in D of its own group g(i) only) and the Hessian,
// H = Σ_g w̄_g Σ_k (diag(q_gk)/S_gk − q_gk q_gkᵀ/S_gk²) with
// q_gk,i = e_i(1[i∈R_g] − c_k 1[i∈D_g]), whose product with u needs only the
// risk-set and event-set sums s_g = Σ_{R_g} e_i u_i and r_g = Σ_{D_g} e_i u_i:
//
//     (H·u)_i = (∂L/∂η_i + v_i δ_i)·u_i
//               − e_i·(Σ_{g : i∈R_g} (s_g B_0g − r_g B_1g) − 1[i∈D] (s_g B_1g − r_g B_2g)|_{g(i)}),
//
// O(n) per product, H never formed. Every sum over the groups whose risk
// sets hold i is a difference of cumulative sums over the groups of i's
// stratum: i is at risk in the groups after the last one at or before a_i
// and up to the last one at or before t_i. The sums S_g and s_g are reverse
// cumulative sums of e over the exit times, less those over the entry times
// (counting-process data only; right-censored data subtract nothing).
// Breslow's case is c_k = 0: a_g = D_g/S_g, b_g = 0, B_0g = D_g/S_g², with
// D_g = Σ_{D_g} v_i.
//
// H·1 = 0 (L does not change when a constant is added to η within a
// stratum). The exponentials are taken at η minus the largest η of each
// stratum; every quantity above is invariant under that shift except
// log S_gk, to which it is added back. The products of 1/S_g that could
// overflow when a risk set's relative risks are tiny against the stratum's
// largest (an offset hundreds of units above the rest) are taken as
// (s_g/S_g)·(S_g·B_mg), each factor of moderate size, and the cumulative
// sums of B_0g in extended precision.
#ifndef DORVEMAT_COX_H
#define DORVEMAT_COX_H

#include "operators.h"
#include "design.h"

#include <memory>
#include <vector>

namespace dorvemat {

enum class CoxTies { breslow, efron };

// The risk-set structure of survival data: the event groups, the groups in
// which each observation is at risk and the events of each group, fixed once
// for the data.
class CoxRiskSets {
public:
    // Right-censored data in one stratum, Breslow's ties.
    CoxRiskSets(const Vector& time, const Vector& status, const Vector& weights);
    // start is empty for right-censored data (no entry times), strata empty
    // for one stratum; status 0/1, weights ≥ 0, start < time where given,
    // all checked by the caller.
    CoxRiskSets(const Vector& start, const Vector& time, const Vector& status, const std::vector<int>& strata,
                const Vector& weights, CoxTies ties);
    std::int64_t size() const { return static_cast<std::int64_t>(last.size()); }
    Eigen::Index groups() const { return static_cast<Eigen::Index>(group_stratum.size()); }

    CoxTies ties;
    // Per observation: its stratum's position, the last group at or before
    // its exit time (−1 when none: it is in no risk set), the last group at
    // or before its entry time (−1 when none), and whether it is an event.
    std::vector<int> stratum;
    std::vector<int> last;
    std::vector<int> entered_after;
    std::vector<char> event;
    // Per group: its stratum, whether it is the first or last of it, d_g,
    // w̄_g and its events (positions death_start[g] to death_start[g + 1] of
    // deaths).
    std::vector<int> group_stratum;
    std::vector<char> group_first;
    std::vector<char> group_last;
    std::vector<int> tied;
    Vector mean_weight;
    // D_g = Σ_{D_g} v_i, the weighted events of each group.
    Vector events;
    std::vector<int> death_start;
    std::vector<int> deaths;
    int strata_count;
    bool counting;
    Vector weighted_status;
    Vector weights;

    // Σ_{i∈R_g} x_i for every group g.
    Vector risk_set_sums(const Vector& x) const;
    // Σ_{g : i∈R_g} c_g for every observation i, from per-group c.
    Vector over_risk_sets(const Vector& c) const;

private:
    void build(const Vector& start, const Vector& time, const Vector& status, const std::vector<int>& strata);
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
    Vector risk;          // e_i = v_i exp(η_i − max of its stratum), by observation
    Vector first_order;   // ∂L/∂η_i + v_i δ_i, by observation
    Vector inverse_risk;  // 1/S_g, by group
    Vector scaled_b0;     // S_g·B_0g, S_g·B_1g, S_g·B_2g, by group
    Vector scaled_b1;
    Vector scaled_b2;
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
    // x_jᵀ·V·x_j + d_j for every column x_j of Xd, a column at a time (V
    // applied to each column once).
    Vector diagonal() const;

    const DesignPtr design;
    const OperatorPtr V;
    const Vector d;
};

}  // namespace dorvemat

#endif
