// Lasso selection: the inactive score and constraint operators of a solved
// weighted lasso with box bounds, the builder of its selection event
// {z : A z ≤ b}, the affine coordinates of the fit's quantities, and the
// screening of the inactive variables.
//
// Notation: the lasso minimises ½ βᵀQβ − βᵀz + Σ D_i |β_i| over L ≤ β ≤ U,
// with z the data on the scale of the gradient. E (m positions) is the active
// set, E_c (p − m positions) the inactive set, W = Q_EE⁻¹. The refit on E gives
// the coefficients W z_E, and S z = z_Ec − Q_{Ec,E} W z_E is the part of z on
// E_c that the refit does not explain (the inactive score).
#ifndef DORVEMAT_LASSO_H
#define DORVEMAT_LASSO_H

#include "operators.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace dorvemat {

namespace detail {

// Entries of v at the positions idx, in the order of idx. No bounds check:
// every position must be below v.size().
Vector take(const Vector& v, const IndexList& idx);

}  // namespace detail

// S = P_Ec − P_Ec Q P_Eᵀ W P_E as a (p − m) × p operator, with the refit
// coefficients coef(v) = W v_E beside it. Each product applies Q once when E
// is non-empty and never when it is empty; Q is taken to be symmetric.
class InactiveScoreOperator : public LinearOperator {
public:
    InactiveScoreOperator(OperatorPtr Q_, IndexList E_, IndexList E_c_, Matrix W_)
        : Q(std::move(Q_)), E(std::move(E_)), E_c(std::move(E_c_)), W(std::move(W_)) {}

    std::int64_t rows() const override { return static_cast<std::int64_t>(E_c.size()); }
    std::int64_t cols() const override { return Q->rows(); }
    Vector multiply(const Vector& v) const override;
    Vector multiply_transpose(const Vector& u) const override;
    Matrix multiply_block(const Matrix& V) const override;

    // W · v_E, the refit coefficients on E.
    Vector coef(const Vector& v) const;

    const OperatorPtr Q;
    const IndexList E;
    const IndexList E_c;
    const Matrix W;
};

using ScorePtr = std::shared_ptr<const InactiveScoreOperator>;

// A z = [A_E · coef(z) ; A_Ec · S z]: sparse row selections (one ±1 per row)
// of the refit coefficients and of the inactive score.
class LassoConstraintOperator : public LinearOperator {
public:
    LassoConstraintOperator(ScorePtr score_, SparseMatrix A_E_, SparseMatrix A_Ec_)
        : score(std::move(score_)), A_E(std::move(A_E_)), A_Ec(std::move(A_Ec_)) {}

    std::int64_t rows() const override { return A_E.rows() + A_Ec.rows(); }
    std::int64_t cols() const override { return score->cols(); }
    Vector multiply(const Vector& z) const override;
    Vector multiply_transpose(const Vector& y) const override;
    Matrix multiply_block(const Matrix& Z) const override;

    const ScorePtr score;
    const SparseMatrix A_E;
    const SparseMatrix A_Ec;
};

struct LassoPostSelectionConstraints {
    std::shared_ptr<const LassoConstraintOperator> A;
    Vector b;
    IndexList E;
    IndexList E_c;
    Vector s_E;
    Vector v_Ec;
    Matrix W;
};

// The selection event of a solved weighted lasso with optional box bounds (L
// and U empty mean unbounded). G is accepted for the caller's convenience; no
// output depends on it. Q is applied m times for Q_EE, once more for the held
// part when some inactive coordinate sits at a non-zero bound, and once more
// for the score offset when m > 0. Lengths are the caller's to check.
LassoPostSelectionConstraints lasso_post_selection_constraints(const Vector& beta_hat, const Vector& G,
                                                               OperatorPtr Q, const Vector& D_diag,
                                                               const Vector& L, const Vector& U, double tol);

// The estimand η·z + offset.
struct ContrastEstimand {
    Vector eta;
    double offset;
};

// Quantities of a fit as affine functions of the data: combinations of the
// refit coefficients W z_E and the inactive scores S z, either as such
// ("refit") or shifted so that at z = Z_noisy they are the lasso's own values
// ("lasso"). Also the Schur-complement diagonals S_jj = Q_jj − Q_{j,E} W Q_{E,j}
// of inactive variables, cached as they are computed.
class SelectionCoordinates {
public:
    SelectionCoordinates(ScorePtr score_, const Vector& Z_noisy, const Vector& beta_hat, const Vector& G_hat,
                         Vector Q_diag_);

    Vector contrast(const Vector& a_E, const Vector& a_Ec) const;
    ContrastEstimand estimand(const Vector& a_E, const Vector& a_Ec, const std::string& basis) const;
    int inactive_position(int j) const;
    ContrastEstimand inactive_score(int j, const std::string& basis) const;
    ContrastEstimand inactive_coef(int j, const std::string& basis) const;
    Vector inactive_S(const std::vector<int>& J) const;

    const ScorePtr score;
    const Vector Q_diag;
    const Vector lasso_coef_offset;
    const Vector lasso_score_offset;
    const std::unordered_map<int, int> inactive_index;

private:
    mutable std::unordered_map<int, double> inactive_S_cache;
};

// A threshold or top-k screening of the inactive variables by the size of
// their gradient g(z) = −(S z + lasso_score_offset) (which is Ĝ_Ec at
// z = Z_noisy), as extra rows C g(z) ≤ h stacked under the lasso's rows.
class ScreenedSelection {
public:
    // Largest number of rows that exact top-k conditioning may build: it
    // needs 2·k·(p − m − k) rows (each kept score against each dropped one,
    // on both sides), about 70 bytes each with their sparse entries, so this
    // bound keeps the event below about 1 GB. Larger problems are refused
    // before anything is allocated; first_dropped conditioning needs only
    // p − m + k rows or so.
    static constexpr std::int64_t max_exact_rows = 10000000;

    ScreenedSelection(OperatorPtr A_lasso, const Vector& b_lasso, const SelectionCoordinates& coords,
                      const Vector& G_hat, const Vector& Z_noisy, double threshold, int top_k,
                      const std::string& conditioning);

    std::vector<int> screened;
    Vector screened_signs;
    int first_dropped = -1;
    double first_dropped_sign = 0.0;
    bool observed_feasible = true;
    OperatorPtr A_screen;
    Vector b_screen;
    OperatorPtr A;
    Vector b;
};

}  // namespace dorvemat

#endif
