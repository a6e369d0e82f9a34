#include "design.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace dorvemat {

namespace {

// The mean of a column whose sum may overflow although its entries do not:
// then the entries are divided by n before they are added.
double stable_mean(const Eigen::Ref<const Vector>& x) {
    const double mean = x.mean();
    if (std::isfinite(mean) || !x.allFinite()) return mean;
    return (x / static_cast<double>(x.size())).sum();
}

}  // namespace

ColumnMoments column_moments(const DenseView& X) {
    const Eigen::Index p = X.cols();
    const double n = static_cast<double>(X.rows());
    ColumnMoments moments{Vector(p), Vector(p)};
    for (Eigen::Index j = 0; j < p; ++j) {
        const double mean = stable_mean(X.col(j));
        moments.mean(j) = mean;
        // stableNorm rescales as it sums, so deviations near the largest
        // double neither overflow nor lose the small ones.
        moments.sd(j) = (X.col(j).array() - mean).matrix().stableNorm() / std::sqrt(n);
    }
    return moments;
}

ColumnMoments column_moments(const SparseView& X) {
    const Eigen::Index p = X.cols();
    const double n = static_cast<double>(X.rows());
    const int* start = X.outerIndexPtr();
    const double* value = X.valuePtr();
    ColumnMoments moments{Vector(p), Vector(p)};
    for (Eigen::Index j = 0; j < p; ++j) {
        const Eigen::Map<const Vector> stored(value + start[j], start[j + 1] - start[j]);
        double mean = stored.sum() / n;
        if (!std::isfinite(mean) && stored.allFinite()) mean = (stored / n).sum();
        // The deviations of the stored entries and of the n − k implicit
        // zeros, each −mean, summed with rescaling against overflow.
        const double zeros = n - static_cast<double>(stored.size());
        const double stored_part = (stored.array() - mean).matrix().stableNorm();
        const double zero_part = std::sqrt(zeros) * std::abs(mean);
        moments.mean(j) = mean;
        moments.sd(j) = std::hypot(stored_part, zero_part) / std::sqrt(n);
    }
    return moments;
}

Design::Design(DenseView X, Vector center, Vector scale, KeepAlive keep_alive_)
    : dense(std::move(X)),
      center_(std::move(center)),
      scale_(std::move(scale)),
      keep_alive(std::move(keep_alive_)) {
    check_vectors();
    inverse_scale = scale_.cwiseInverse();
}

Design::Design(SparseView X, Vector center, Vector scale, KeepAlive keep_alive_)
    : sparse(std::move(X)),
      center_(std::move(center)),
      scale_(std::move(scale)),
      keep_alive(std::move(keep_alive_)) {
    check_vectors();
    inverse_scale = scale_.cwiseInverse();
}

void Design::check_vectors() const {
    check_length("center", center_.size(), cols());
    check_length("scale", scale_.size(), cols());
    if (!center_.allFinite()) throw std::invalid_argument("center must be finite");
    for (Eigen::Index j = 0; j < scale_.size(); ++j) {
        if (!(scale_(j) > 0.0 && std::isfinite(scale_(j)))) {
            throw std::invalid_argument("scale must be positive and finite");
        }
    }
}

std::int64_t Design::rows() const { return dense ? dense->rows() : sparse->rows(); }

std::int64_t Design::cols() const { return dense ? dense->cols() : sparse->cols(); }

// With t = v/s, Xd·v = Σ_j t_j·(x_j − c_j). Columns whose coefficient is zero
// are skipped, so a product with a sparse vector (an active set, a unit
// vector) costs only its non-zeros. In the dense case the centring is applied
// entry by entry, which is exact however large the means are next to the
// spread, and four columns are fused per sweep over the result. In the sparse
// case the centring must not touch the implicit zeros: Σ_j t_j·x_j is
// accumulated over the stored entries and cᵀt subtracted once.
Vector Design::multiply(const Vector& v) const {
    const Vector t = v.cwiseProduct(inverse_scale);
    IndexList used;
    for (Eigen::Index j = 0; j < t.size(); ++j) {
        if (t(j) != 0.0) used.push_back(static_cast<int>(j));
    }
    Vector result = Vector::Zero(rows());
    if (dense) {
        const DenseView& X = *dense;
        const Vector& c = center_;
        std::size_t k = 0;
        for (; k + 3 < used.size(); k += 4) {
            const int a = used[k], b = used[k + 1], e = used[k + 2], f = used[k + 3];
            result.array() += t(a) * (X.col(a).array() - c(a)) + t(b) * (X.col(b).array() - c(b)) +
                              t(e) * (X.col(e).array() - c(e)) + t(f) * (X.col(f).array() - c(f));
        }
        for (; k < used.size(); ++k) {
            const int a = used[k];
            result.array() += t(a) * (X.col(a).array() - c(a));
        }
        return result;
    }
    double shift = 0.0;
    for (const int j : used) {
        shift += center_(j) * t(j);
        for (SparseView::InnerIterator it(*sparse, j); it; ++it) result(it.index()) += it.value() * t(j);
    }
    result.array() -= shift;
    return result;
}

Vector Design::multiply_transpose(const Vector& u) const {
    const Eigen::Index p = cols();
    Vector result(p);
    if (dense) {
        const DenseView& X = *dense;
        for (Eigen::Index j = 0; j < p; ++j) {
            result(j) = ((X.col(j).array() - center_(j)) * u.array()).sum() * inverse_scale(j);
        }
        return result;
    }
    const double total = u.sum();
    for (Eigen::Index j = 0; j < p; ++j) {
        double sum = 0.0;
        for (SparseView::InnerIterator it(*sparse, j); it; ++it) sum += it.value() * u(it.index());
        result(j) = (sum - center_(j) * total) * inverse_scale(j);
    }
    return result;
}

Vector Design::multiply_transpose_entries(const Vector& u, const IndexList& positions) const {
    Vector result(static_cast<Eigen::Index>(positions.size()));
    const double total = dense ? 0.0 : u.sum();
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const int j = positions[k];
        double sum = 0.0;
        if (dense) {
            sum = ((dense->col(j).array() - center_(j)) * u.array()).sum();
        } else {
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) sum += it.value() * u(it.index());
            sum -= center_(j) * total;
        }
        result(static_cast<Eigen::Index>(k)) = sum * inverse_scale(j);
    }
    return result;
}

Matrix Design::columns(const IndexList& positions) const {
    const Eigen::Index k = static_cast<Eigen::Index>(positions.size());
    Matrix result(rows(), k);
    for (Eigen::Index m = 0; m < k; ++m) {
        const int j = positions[static_cast<std::size_t>(m)];
        if (dense) {
            result.col(m) = (dense->col(j).array() - center_(j)) * inverse_scale(j);
        } else {
            result.col(m).setConstant(-center_(j) * inverse_scale(j));
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) {
                result(it.index(), m) = (it.value() - center_(j)) * inverse_scale(j);
            }
        }
    }
    return result;
}

// Sparse: Σᵢ wᵢ(x_ij − c_j)² splits into the stored entries, centred
// exactly, and the implicit zeros, each contributing wᵢ·c_j², whose weights
// sum to 1ᵀw minus the weights of the stored rows.
Vector Design::weighted_square_sums(const Vector& w) const {
    const Eigen::Index p = cols();
    Vector result(p);
    if (dense) {
        const DenseView& X = *dense;
        for (Eigen::Index j = 0; j < p; ++j) {
            result(j) = ((X.col(j).array() - center_(j)).square() * w.array()).sum();
        }
    } else {
        const double total = w.sum();
        for (Eigen::Index j = 0; j < p; ++j) {
            double stored = 0.0;
            double stored_weight = 0.0;
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) {
                const double deviation = it.value() - center_(j);
                stored += w(it.index()) * deviation * deviation;
                stored_weight += w(it.index());
            }
            result(j) = stored + (total - stored_weight) * center_(j) * center_(j);
        }
    }
    return result.cwiseProduct(inverse_scale.cwiseAbs2());
}

GramOperator::GramOperator(DesignPtr design_, Vector w_, Vector d_)
    : design(std::move(design_)), w(std::move(w_)), d(std::move(d_)) {
    check_length("w", w.size(), design->rows());
    check_length("d", d.size(), design->cols());
}

Vector GramOperator::multiply(const Vector& x) const {
    Vector u = design->multiply(x);
    u.array() *= w.array();
    Vector result = design->multiply_transpose(u);
    result += d.cwiseProduct(x);
    return result;
}

Vector GramOperator::multiply_entries(const Vector& x, const IndexList& rows) const {
    Vector u = design->multiply(x);
    u.array() *= w.array();
    Vector result = design->multiply_transpose_entries(u, rows);
    for (std::size_t k = 0; k < rows.size(); ++k) result(static_cast<Eigen::Index>(k)) += d(rows[k]) * x(rows[k]);
    return result;
}

Vector GramOperator::diagonal() const { return design->weighted_square_sums(w) + d; }

}  // namespace dorvemat
