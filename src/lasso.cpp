#include "lasso.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace dorvemat {

namespace detail {

Vector take(const Vector& v, const IndexList& idx) {
    Vector out(static_cast<Eigen::Index>(idx.size()));
    for (std::size_t i = 0; i < idx.size(); ++i) out(static_cast<Eigen::Index>(i)) = v(idx[i]);
    return out;
}

}  // namespace detail

namespace {

using detail::take;

// The zero p-vector with x[i] at position idx[i].
Vector scatter(const Vector& x, const IndexList& idx, std::int64_t p) {
    Vector out = Vector::Zero(p);
    for (std::size_t i = 0; i < idx.size(); ++i) out(idx[i]) = x(static_cast<Eigen::Index>(i));
    return out;
}

// The rows idx of V, in the order of idx, and the p-row matrix with row
// idx[i] equal to row i of X and zeros elsewhere: take and scatter for blocks.
Matrix take_rows(const Matrix& V, const IndexList& idx) {
    Matrix out(static_cast<Eigen::Index>(idx.size()), V.cols());
    for (std::size_t i = 0; i < idx.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = V.row(idx[i]);
    return out;
}

Matrix scatter_rows(const Matrix& X, const IndexList& idx, std::int64_t p) {
    Matrix out = Matrix::Zero(p, X.cols());
    for (std::size_t i = 0; i < idx.size(); ++i) out.row(idx[i]) = X.row(static_cast<Eigen::Index>(i));
    return out;
}

double sign_of(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

}  // namespace

// S v = v_Ec − (Q P_Eᵀ W v_E)_Ec: one application of Q, none when E is empty.
Vector InactiveScoreOperator::multiply(const Vector& v) const {
    Vector r = take(v, E_c);
    if (E.empty()) return r;
    const Vector u = Q->multiply(scatter(coef(v), E, cols()));
    r -= take(u, E_c);
    return r;
}

// The block form of the product above: one application of Q to the block.
Matrix InactiveScoreOperator::multiply_block(const Matrix& V) const {
    Matrix r = take_rows(V, E_c);
    if (E.empty() || V.cols() == 0) return r;
    const Matrix coefficients = W * take_rows(V, E);
    const Matrix u = Q->multiply_block(scatter_rows(coefficients, E, cols()));
    for (std::size_t i = 0; i < E_c.size(); ++i) r.row(static_cast<Eigen::Index>(i)) -= u.row(E_c[i]);
    return r;
}

// Sᵀ u = P_Ecᵀ u − P_Eᵀ Wᵀ (Q P_Ecᵀ u)_E, using Q = Qᵀ so that Q is applied
// forwards once. The two parts live on the disjoint positions E_c and E.
Vector InactiveScoreOperator::multiply_transpose(const Vector& u) const {
    Vector r = scatter(u, E_c, cols());
    if (E.empty()) return r;
    const Vector t = Q->multiply(r);
    const Vector c = -(W.transpose() * take(t, E));
    for (std::size_t j = 0; j < E.size(); ++j) r(E[j]) = c(static_cast<Eigen::Index>(j));
    return r;
}

Vector InactiveScoreOperator::coef(const Vector& v) const {
    Vector c = Vector::Zero(W.rows());
    c.noalias() += W * take(v, E);
    return c;
}

// The score is applied only when there are rows on it; the coefficient block
// costs one O(m²) product.
Vector LassoConstraintOperator::multiply(const Vector& z) const {
    Vector out(rows());
    const Vector c = score->coef(z);
    if (A_E.rows() > 0) out.head(A_E.rows()) = A_E * c;
    if (A_Ec.rows() > 0) {
        const Vector g = score->multiply(z);
        out.tail(A_Ec.rows()) = A_Ec * g;
    }
    return out;
}

Matrix LassoConstraintOperator::multiply_block(const Matrix& Z) const {
    Matrix out(rows(), Z.cols());
    if (A_E.rows() > 0) out.topRows(A_E.rows()) = A_E * (score->W * take_rows(Z, score->E));
    if (A_Ec.rows() > 0) out.bottomRows(A_Ec.rows()) = A_Ec * score->multiply_block(Z);
    return out;
}

// Aᵀ y = Sᵀ A_Ecᵀ y₂ + P_Eᵀ Wᵀ A_Eᵀ y₁.
Vector LassoConstraintOperator::multiply_transpose(const Vector& y) const {
    Vector r;
    if (A_Ec.rows() > 0) {
        const Vector t2 = A_Ec.transpose() * y.tail(A_Ec.rows());
        r = score->multiply_transpose(t2);
    } else {
        r = Vector::Zero(cols());
    }
    if (!score->E.empty()) {
        const Vector t1 = A_E.transpose() * y.head(A_E.rows());
        const Vector c = score->W.transpose() * t1;
        for (std::size_t j = 0; j < score->E.size(); ++j) r(score->E[j]) += c(static_cast<Eigen::Index>(j));
    }
    return r;
}

// With g = z − Qβ the score (minus the gradient of the smooth part), the
// optimality conditions of the box-constrained lasso are, coordinate by
// coordinate, g_i ∈ D_i ∂|β_i| + N_[L_i,U_i](β_i). Fixing the active set E,
// its signs s_E and the values v_Ec at which the inactive coordinates are
// held, they become linear in z:
//   β_E(z) = W (z_E − (Qβ_fix)_E − D_E∘s_E) = W z_E − c,
//   g_Ec(z) = S z + d,  d = (Q P_Eᵀ c)_Ec − (Qβ_fix)_Ec,
// and the event is: s_i β_i(z) ≥ 0 and L_i ≤ β_i(z) ≤ U_i on E (only the
// bounds that can bind on the coefficient's side of zero), and g_k(z) in the
// interval that the subdifferential and normal cone allow at v_k on E_c.
LassoPostSelectionConstraints lasso_post_selection_constraints(const Vector& beta_hat, const Vector& G,
                                                               OperatorPtr Q, const Vector& D_diag,
                                                               const Vector& L, const Vector& U, double tol) {
    static_cast<void>(G);
    const double inf = std::numeric_limits<double>::infinity();
    const double fmax = std::numeric_limits<double>::max();
    const std::int64_t p = Q->rows();
    // Bounds that are not given are infinite; no vector of them is made.
    const auto Lb = [&L, inf](Eigen::Index i) { return L.size() > 0 ? L(i) : -inf; };
    const auto Ub = [&U, inf](Eigen::Index i) { return U.size() > 0 ? U(i) : inf; };

    // Classification. A coordinate within tol of zero counts as zero even at
    // a bound; one within tol of both bounds counts as at its upper bound.
    IndexList E, E_c;
    std::vector<double> s_list, v_list, lo, hi;
    E_c.reserve(static_cast<std::size_t>(p));
    for (auto* list : {&v_list, &lo, &hi}) list->reserve(static_cast<std::size_t>(p));
    for (int i = 0; i < p; ++i) {
        const double beta = beta_hat(i);
        const double D = D_diag(i);
        const bool zero = std::abs(beta) <= tol;
        const bool at_lower = beta <= Lb(i) + tol;
        const bool at_upper = beta >= Ub(i) - tol;
        if (!zero && !at_lower && !at_upper) {
            E.push_back(i);
            s_list.push_back(sign_of(beta));
            continue;
        }
        E_c.push_back(i);
        if (zero) {
            // ∂|0| = [−1, 1], cut to one side where a bound at zero adds a
            // normal cone.
            v_list.push_back(0.0);
            lo.push_back(Lb(i) < -tol ? -D : -inf);
            hi.push_back(Ub(i) > tol ? D : inf);
        } else if (at_upper) {
            // g ∈ sign(U)·D + [0, ∞): the side is that of the bound, which
            // is negative when the bound keeps the coordinate below zero.
            v_list.push_back(Ub(i));
            lo.push_back(Ub(i) < 0 ? -D : D);
            hi.push_back(inf);
        } else {
            // g ∈ sign(L)·D + (−∞, 0].
            v_list.push_back(Lb(i));
            lo.push_back(-inf);
            hi.push_back(Lb(i) > 0 ? D : -D);
        }
    }
    const int m = static_cast<int>(E.size());
    const int n_c = static_cast<int>(E_c.size());
    const Vector s_E = Eigen::Map<const Vector>(s_list.data(), m);
    const Vector v_Ec = Eigen::Map<const Vector>(v_list.data(), n_c);

    // Held part Qβ_fix, skipped when every held value is zero.
    Vector q_fix = Vector::Zero(p);
    if (n_c > 0 && v_Ec.cwiseAbs().maxCoeff() > 0) q_fix = Q->multiply(scatter(v_Ec, E_c, p));

    // Q_EE column by column: m applications of Q, never a p × p matrix. One
    // unit vector serves them all: on a wide design each vector of length p
    // is memory the system must hand over afresh, page by page.
    Matrix Q_EE(m, m);
    Vector unit = Vector::Zero(p);
    for (int j = 0; j < m; ++j) {
        unit(E[j]) = 1.0;
        Q_EE.col(j) = Q->multiply_entries(unit, E);
        unit(E[j]) = 0.0;
    }
    const Matrix W = m > 0 ? Matrix(Q_EE.partialPivLu().inverse()) : Matrix(0, 0);
    if (!W.allFinite()) {
        throw std::invalid_argument(
            "Q restricted to the active set is singular: the inverse of Q_EE is not finite");
    }

    const Vector c = W * (take(q_fix, E) + take(D_diag, E).cwiseProduct(s_E));
    Vector d = -take(q_fix, E_c);
    if (m > 0) d += take(Q->multiply(scatter(c, E, p)), E_c);

    // A_E: sign rows, then the bound rows of each coefficient in turn.
    std::vector<Triplet> t_E;
    std::vector<double> b_list;
    for (int i = 0; i < m; ++i) {
        t_E.emplace_back(i, i, -s_E(i));
        b_list.push_back(-s_E(i) * c(i));
    }
    int row = m;
    const auto upper_row = [&](int j) {
        t_E.emplace_back(row++, j, 1.0);
        b_list.push_back(Ub(E[j]) + c(j));
    };
    const auto lower_row = [&](int j) {
        t_E.emplace_back(row++, j, -1.0);
        b_list.push_back(-Lb(E[j]) - c(j));
    };
    for (int j = 0; j < m; ++j) {
        const double lower = Lb(E[j]);
        const double upper = Ub(E[j]);
        if (s_E(j) == 1.0) {
            if (upper <= fmax) upper_row(j);
            // A lower bound above zero can bind on a positive coefficient.
            if (lower > 0 && lower <= fmax) lower_row(j);
        } else if (s_E(j) == -1.0) {
            if (lower >= -fmax) lower_row(j);
            // An upper bound below zero can bind on a negative coefficient.
            if (upper < 0 && upper >= -fmax) upper_row(j);
        }
    }
    SparseMatrix A_E = m > 0 ? sparse_from_triplets(row, m, t_E) : SparseMatrix(0, 0);

    // A_Ec: lo_k ≤ g_k(z) ≤ hi_k, the upper side first, each finite side one
    // row. Column k holds one or two entries in rows that only grow with k,
    // so the compressed arrays are written directly: the p inactive
    // coordinates of a wide design would otherwise pass through triplets and
    // a transposed copy.
    // The arrays are those of the matrix itself, and b is written in place:
    // on a wide design every array of the inactive set's length is memory
    // the system must hand over afresh, page by page.
    Eigen::Index entries = 0;
    for (int k = 0; k < n_c; ++k) entries += (hi[k] <= fmax) + (lo[k] >= -fmax);
    SparseMatrix A_Ec(entries, n_c);
    A_Ec.resizeNonZeros(entries);
    Vector b(static_cast<Eigen::Index>(b_list.size()) + entries);
    b.head(static_cast<Eigen::Index>(b_list.size())) =
        Eigen::Map<const Vector>(b_list.data(), static_cast<Eigen::Index>(b_list.size()));
    int* outer = A_Ec.outerIndexPtr();
    int* inner = A_Ec.innerIndexPtr();
    double* values = A_Ec.valuePtr();
    Eigen::Index at_b = static_cast<Eigen::Index>(b_list.size());
    int row_c = 0;
    outer[0] = 0;
    for (int k = 0; k < n_c; ++k) {
        if (hi[k] <= fmax) {
            inner[row_c] = row_c;
            values[row_c++] = 1.0;
            b(at_b++) = hi[k] - d(k);
        }
        if (lo[k] >= -fmax) {
            inner[row_c] = row_c;
            values[row_c++] = -1.0;
            b(at_b++) = d(k) - lo[k];
        }
        outer[k + 1] = row_c;
    }

    auto score = std::make_shared<const InactiveScoreOperator>(std::move(Q), E, E_c, W);
    auto A = std::make_shared<const LassoConstraintOperator>(std::move(score), std::move(A_E), std::move(A_Ec));
    return LassoPostSelectionConstraints{std::move(A), std::move(b), std::move(E), std::move(E_c), s_E, v_Ec, W};
}

namespace {

std::unordered_map<int, int> index_of(const IndexList& positions) {
    std::unordered_map<int, int> index;
    for (std::size_t k = 0; k < positions.size(); ++k) index[positions[k]] = static_cast<int>(k);
    return index;
}

// The diagonal of Q when it is stored densely and none was supplied.
Vector diagonal_or_dense(Vector Q_diag, const OperatorPtr& Q) {
    if (Q_diag.size() > 0) return Q_diag;
    const auto* dense = dynamic_cast<const DenseOperator*>(Q.get());
    if (dense == nullptr) return Q_diag;
    const Eigen::Index n = std::min(dense->matrix.rows(), dense->matrix.cols());
    if (n == 0) return Q_diag;
    return dense->matrix.diagonal().head(n);
}

}  // namespace

// The offsets make W z_E + lasso_coef_offset = β̂_E and S z + lasso_score_offset
// = −Ĝ_Ec at z = Z_noisy.
SelectionCoordinates::SelectionCoordinates(ScorePtr score_, const Vector& Z_noisy, const Vector& beta_hat,
                                           const Vector& G_hat, Vector Q_diag_)
    : score(std::move(score_)),
      Q_diag(diagonal_or_dense(std::move(Q_diag_), score->Q)),
      lasso_coef_offset(take(beta_hat, score->E) - score->coef(Z_noisy)),
      lasso_score_offset(-take(G_hat, score->E_c) - score->multiply(Z_noisy)),
      inactive_index(index_of(score->E_c)) {}

// η with η·z = a_E·(W z_E) + a_Ec·(S z): η = P_Eᵀ Wᵀ a_E + Sᵀ a_Ec, skipping
// Sᵀ (and so Q) when a_Ec is empty or zero.
Vector SelectionCoordinates::contrast(const Vector& a_E, const Vector& a_Ec) const {
    const auto m = static_cast<Eigen::Index>(score->E.size());
    const auto n_c = static_cast<Eigen::Index>(score->E_c.size());
    if ((a_E.size() > 0 && a_E.size() != m) || (a_Ec.size() > 0 && a_Ec.size() != n_c)) {
        throw std::invalid_argument("a_E / a_Ec have the wrong length");
    }
    Vector eta;
    if (a_Ec.size() > 0 && a_Ec.cwiseAbs().maxCoeff() > 0) {
        eta = score->multiply_transpose(a_Ec);
    } else {
        eta = Vector::Zero(score->cols());
    }
    if (a_E.size() > 0) {
        const Vector t = score->W.transpose() * a_E;
        for (Eigen::Index j = 0; j < m; ++j) eta(score->E[j]) += t(j);
    }
    return eta;
}

ContrastEstimand SelectionCoordinates::estimand(const Vector& a_E, const Vector& a_Ec,
                                                const std::string& basis) const {
    if (basis != "refit" && basis != "lasso") throw std::invalid_argument("basis must be 'refit' or 'lasso'");
    ContrastEstimand result{contrast(a_E, a_Ec), 0.0};
    if (basis == "lasso") {
        if (a_E.size() > 0) result.offset += lasso_coef_offset.dot(a_E);
        if (a_Ec.size() > 0) result.offset += lasso_score_offset.dot(a_Ec);
    }
    return result;
}

int SelectionCoordinates::inactive_position(int j) const {
    const auto found = inactive_index.find(j);
    if (found == inactive_index.end()) {
        throw std::invalid_argument("variable " + std::to_string(j) + " is not inactive");
    }
    return found->second;
}

ContrastEstimand SelectionCoordinates::inactive_score(int j, const std::string& basis) const {
    Vector a_Ec = Vector::Zero(static_cast<Eigen::Index>(score->E_c.size()));
    a_Ec(inactive_position(j)) = 1.0;
    return estimand(Vector(), a_Ec, basis);
}

// S_jj = Q_jj − Q_{j,E} W Q_{E,j}, the variance factor of the score of j
// given the refit on E. With the diagonal of Q known and a batch larger than
// m, W = L Lᵀ gives S_jj = Q_jj − Σ_k (Q P_Eᵀ L_k)_j², m applications of Q for
// the whole batch; otherwise one application of Q per variable reads Q_jj
// and Q_{E,j} off Q e_j. Nothing is cached unless the whole batch succeeds.
Vector SelectionCoordinates::inactive_S(const std::vector<int>& J) const {
    if (J.empty()) return Vector();
    for (int j : J) inactive_position(j);
    std::vector<int> todo;
    std::unordered_set<int> queued;
    for (int j : J) {
        if (inactive_S_cache.count(j) == 0 && queued.insert(j).second) todo.push_back(j);
    }
    if (!todo.empty()) {
        const IndexList& E = score->E;
        const Matrix& W = score->W;
        const std::int64_t p = score->cols();
        const auto m = static_cast<std::size_t>(E.size());
        Vector values(static_cast<Eigen::Index>(todo.size()));
        if (Q_diag.size() > 0 && m < todo.size()) {
            values = take(Q_diag, todo);
            if (m > 0) {
                const Eigen::LLT<Matrix> llt(W);
                if (llt.info() != Eigen::Success) {
                    throw std::invalid_argument(
                        "the Cholesky factorisation of W failed: the inverse of Q_EE is not positive definite");
                }
                const Matrix factor = llt.matrixL();
                for (Eigen::Index k = 0; k < factor.cols(); ++k) {
                    const Vector t = score->Q->multiply_entries(scatter(factor.col(k), E, p), todo);
                    values -= t.cwiseProduct(t);
                }
            }
        } else {
            Vector unit = Vector::Zero(p);
            for (std::size_t i = 0; i < todo.size(); ++i) {
                // Entries E of Q·e_j, then entry j.
                IndexList rows = E;
                rows.push_back(todo[i]);
                unit(todo[i]) = 1.0;
                const Vector u = score->Q->multiply_entries(unit, rows);
                unit(todo[i]) = 0.0;
                double s = u(static_cast<Eigen::Index>(m));
                if (W.rows() > 0) {
                    const Vector q = u.head(static_cast<Eigen::Index>(m));
                    s -= q.dot(W * q);
                }
                values(static_cast<Eigen::Index>(i)) = s;
            }
        }
        for (std::size_t i = 0; i < todo.size(); ++i) inactive_S_cache[todo[i]] = values(static_cast<Eigen::Index>(i));
    }
    Vector result(static_cast<Eigen::Index>(J.size()));
    for (std::size_t i = 0; i < J.size(); ++i) result(static_cast<Eigen::Index>(i)) = inactive_S_cache.at(J[i]);
    return result;
}

// The score of j divided by S_jj is j's coefficient in the refit on E ∪ {j}.
ContrastEstimand SelectionCoordinates::inactive_coef(int j, const std::string& basis) const {
    const double s = inactive_S({j})(0);
    const ContrastEstimand r = inactive_score(j, basis);
    return ContrastEstimand{r.eta / s, r.offset / s};
}

namespace {

// Rows C g ≤ h over the inactive scores g, written as (column, value) pairs
// per row; columns are positions within E_c.
struct ScreeningRows {
    std::vector<Triplet> entries;
    std::vector<double> h;

    void add(std::initializer_list<std::pair<int, double>> cells, double rhs) {
        const int row = static_cast<int>(h.size());
        for (const auto& cell : cells) entries.emplace_back(row, cell.first, cell.second);
        h.push_back(rhs);
    }
};

}  // namespace

ScreenedSelection::ScreenedSelection(OperatorPtr A_lasso, const Vector& b_lasso,
                                     const SelectionCoordinates& coords, const Vector& G_hat,
                                     const Vector& Z_noisy, double threshold, int top_k,
                                     const std::string& conditioning) {
    const bool by_threshold = !std::isnan(threshold);
    if (by_threshold == (top_k >= 0)) throw std::invalid_argument("specify exactly one of threshold or top_k");
    if (conditioning != "first_dropped" && conditioning != "exact") {
        throw std::invalid_argument("conditioning must be 'first_dropped' or 'exact'");
    }
    if (top_k == 0) throw std::invalid_argument("top_k must be at least 1");

    const IndexList& E_c = coords.score->E_c;
    const int n_c = static_cast<int>(E_c.size());
    const Vector g = take(G_hat, E_c);
    const Vector a = g.cwiseAbs();
    // A NaN magnitude has no place in the ordering (the sort would be
    // undefined) and no meaning in the rows.
    for (int j = 0; j < n_c; ++j) {
        if (std::isnan(g(j))) {
            throw std::invalid_argument("G_hat is NaN at inactive variable " + std::to_string(E_c[j]));
        }
    }

    // Decreasing magnitude; equal magnitudes keep increasing position.
    std::vector<int> order(static_cast<std::size_t>(n_c));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&a](int i, int j) { return a(i) > a(j); });

    ScreeningRows rows;
    std::vector<int> kept;
    if (by_threshold) {
        const double t = threshold;
        std::copy_if(order.begin(), order.end(), std::back_inserter(kept), [&](int j) { return a(j) > t; });
        for (int j = 0; j < n_c; ++j) {
            if (t < a(j)) rows.add({{j, -sign_of(g(j))}}, -t);
        }
        for (int j = 0; j < n_c; ++j) {
            if (a(j) <= t) rows.add({{j, 1.0}}, t);
        }
        for (int j = 0; j < n_c; ++j) {
            if (a(j) <= t) rows.add({{j, -1.0}}, t);
        }
    } else {
        const int k = std::min(top_k, n_c);
        if (conditioning == "exact") {
            const std::int64_t needed = 2 * static_cast<std::int64_t>(k) * (n_c - k);
            if (needed > max_exact_rows) {
                throw std::invalid_argument(
                    "conditioning = \"exact\" with top_k = " + std::to_string(k) + " among " +
                    std::to_string(n_c) + " inactive variables needs 2 * top_k * (p - m - top_k) = " +
                    std::to_string(needed) + " constraint rows, more than the limit of " +
                    std::to_string(max_exact_rows) + "; use conditioning = \"first_dropped\"");
            }
        }
        kept.assign(order.begin(), order.begin() + k);
        const std::vector<int> dropped(order.begin() + k, order.end());
        if (!dropped.empty() && conditioning == "exact") {
            // |g_l| ≤ sign(g_j) g_j for every kept j and dropped l.
            for (double side : {1.0, -1.0}) {
                for (int j : kept) {
                    for (int l : dropped) rows.add({{l, side}, {j, -sign_of(g(j))}}, 0.0);
                }
            }
        } else if (!dropped.empty()) {
            // Every kept score beats the first dropped one, which beats the
            // other dropped ones.
            const int P = dropped.front();
            const double s_P = sign_of(g(P));
            first_dropped = E_c[P];
            first_dropped_sign = s_P;
            for (int j : kept) rows.add({{P, s_P}, {j, -sign_of(g(j))}}, 0.0);
            if (dropped.size() == 1) {
                rows.add({{P, -s_P}}, 0.0);
            } else {
                for (double side : {1.0, -1.0}) {
                    for (std::size_t i = 1; i < dropped.size(); ++i) rows.add({{dropped[i], side}, {P, -s_P}}, 0.0);
                }
            }
        }
    }

    for (int j : kept) screened.push_back(E_c[j]);
    screened_signs = Vector(static_cast<Eigen::Index>(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) screened_signs(static_cast<Eigen::Index>(i)) = sign_of(g(kept[i]));

    // C g(z) ≤ h with g(z) = −(S z + o) is (−C S) z ≤ h + C o.
    const auto n_rows = static_cast<std::int64_t>(rows.h.size());
    const SparseMatrix C = sparse_from_triplets(n_rows, n_c, rows.entries);
    A_screen = std::make_shared<const SparseProductOperator>(SparseMatrix(-C), coords.score);
    b_screen = Eigen::Map<const Vector>(rows.h.data(), n_rows) + C * coords.lasso_score_offset;

    if (n_rows > 0) {
        const Vector r = b_screen - A_screen->multiply(Z_noisy);
        const Vector tolerance = (b_screen.cwiseAbs().array() + 1.0) * 1e-8;
        observed_feasible = ((r + tolerance).array() >= 0.0).all();
    }

    A = std::make_shared<const VStackOperator>(std::vector<OperatorPtr>{std::move(A_lasso), A_screen});
    b = Vector(b_lasso.size() + b_screen.size());
    b.head(b_lasso.size()) = b_lasso;
    b.tail(b_screen.size()) = b_screen;
}

}  // namespace dorvemat
