#include "design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace dorvemat {

namespace {

// The mean of a column whose sum may overflow although its entries do not:
// then the entries are divided by n before they are added.
double stable_mean(const Eigen::Ref<const Vector>& x) {
    const double mean = x.mean();
    if (std::isfinite(mean) || !x.allFinite()) return mean;
    return (x / static_cast<double>(x.size())).sum();
}

// ‖v‖ of the deviations of a column. The plain sum of squares is exact to
// rounding while it stays well inside the range of doubles (squares that
// underflowed are then negligible next to it); only outside that range, near
// the largest or the smallest doubles, is the slower rescaling of stableNorm
// needed. A NaN fails both tests and comes out of stableNorm as NaN.
template <typename V>
double deviation_norm(const V& v) {
    const double squares = v.squaredNorm();
    if (squares >= 1e-200 && squares <= 1e200) return std::sqrt(squares);
    return v.stableNorm();
}

}  // namespace

namespace {

// The moments of dense columns, column(j) giving column j.
template <typename Column>
ColumnMoments dense_column_moments(Eigen::Index n_rows, Eigen::Index p, Column column) {
    const double n = static_cast<double>(n_rows);
    ColumnMoments moments{Vector(p), Vector(p)};
    for (Eigen::Index j = 0; j < p; ++j) {
        const auto x = column(j);
        const double mean = stable_mean(x);
        moments.mean(j) = mean;
        // Rescaled where needed, so deviations near the largest double
        // neither overflow nor lose the small ones.
        moments.sd(j) = deviation_norm((x.array() - mean).matrix()) / std::sqrt(n);
    }
    return moments;
}

}  // namespace

ColumnMoments column_moments(const DenseView& X) {
    return dense_column_moments(X.rows(), X.cols(), [&X](Eigen::Index j) { return X.col(j); });
}

// A column of bytes is decoded once into a buffer, which both passes read.
ColumnMoments column_moments(const MappedColumns& X) {
    if (X.file) X.file->require_size();
    const Eigen::Index p = static_cast<Eigen::Index>(X.columns.size());
    return with_mapped_columns(X, [&](auto column) {
        if (X.doubles != nullptr) return dense_column_moments(X.rows, p, column);
        return dense_column_moments(X.rows, p, [&column](Eigen::Index j) { return Vector(column(j)); });
    });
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
        const double stored_part = deviation_norm((stored.array() - mean).matrix());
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

Design::Design(MappedColumns X, Vector center, Vector scale, KeepAlive keep_alive_)
    : mapped(std::move(X)),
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

std::int64_t Design::rows() const {
    if (mapped) return mapped->rows;
    return dense ? dense->rows() : sparse->rows();
}

std::int64_t Design::cols() const {
    if (mapped) return static_cast<std::int64_t>(mapped->columns.size());
    return dense ? dense->cols() : sparse->cols();
}

// With t = v/s, Xd·v = Σ_j t_j·(x_j − c_j). Columns whose coefficient is zero
// are skipped, so a product with a sparse vector (an active set, a unit
// vector) costs only its non-zeros. In the dense case the centring is applied
// entry by entry, which is exact however large the means are next to the
// spread, and four columns are fused per sweep over the result. In the sparse
// case the centring must not touch the implicit zeros: Σ_j t_j·x_j is
// accumulated over the stored entries and cᵀt subtracted once.
std::shared_ptr<const Design> Design::recentred(Vector center) const {
    auto view = std::make_shared<Design>(*this);
    view->center_ = std::move(center);
    view->check_vectors();
    // The kept sums and Gram columns belong to the old centre.
    view->square_sums.reset();
    view->kept_gram_columns.clear();
    return view;
}

Vector Design::multiply(const Vector& v) const {
    require_readable();
    const Vector t = v.cwiseProduct(inverse_scale);
    IndexList used;
    for (Eigen::Index j = 0; j < t.size(); ++j) {
        if (t(j) != 0.0) used.push_back(static_cast<int>(j));
    }
    Vector result = Vector::Zero(rows());
    if (!sparse) {
        with_columns([&](auto X) {
            const Vector& c = center_;
            std::size_t k = 0;
            for (; k + 3 < used.size(); k += 4) {
                const int a = used[k], b = used[k + 1], e = used[k + 2], f = used[k + 3];
                result.array() += t(a) * (X(a).array() - c(a)) + t(b) * (X(b).array() - c(b)) +
                                  t(e) * (X(e).array() - c(e)) + t(f) * (X(f).array() - c(f));
            }
            for (; k < used.size(); ++k) {
                const int a = used[k];
                result.array() += t(a) * (X(a).array() - c(a));
            }
        });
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
    require_readable();
    const Eigen::Index p = cols();
    Vector result(p);
    if (!sparse) {
        with_columns([&](auto X) {
            for (Eigen::Index j = 0; j < p; ++j) {
                result(j) = ((X(j).array() - center_(j)) * u.array()).sum() * inverse_scale(j);
            }
        });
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

// Blocks: the dense case centres a panel of columns at a time and multiplies
// it with Eigen's matrix product, so the centring stays exact (entry by entry,
// as above) while the product runs at the speed of a matrix product. The
// sparse case walks the stored entries of X once for every eight columns of
// the block and updates a fixed-size row of eight from each entry: the
// other factor is read by rows, eight numbers at a time, which costs about
// what a single product costs, so a block of K columns takes about K/8
// passes.
namespace {

constexpr Eigen::Index kPanel = 64;

template <int W>
using PanelRows = Eigen::Matrix<double, Eigen::Dynamic, W, W == 1 ? Eigen::ColMajor : Eigen::RowMajor>;

// Calls f(width, first) over the columns 0..k−1 in panels of eight, then
// four, two and one, the width given as a compile-time constant. A row of
// eight doubles is one cache line: a sparse product gathers one line per
// stored entry whatever the width up to eight, so eight columns cost about
// what four do.
template <typename F>
void by_panels(Eigen::Index k, F&& f) {
    Eigen::Index first = 0;
    for (; first + 8 <= k; first += 8) f(std::integral_constant<int, 8>{}, first);
    for (; first + 4 <= k; first += 4) f(std::integral_constant<int, 4>{}, first);
    for (; first + 2 <= k; first += 2) f(std::integral_constant<int, 2>{}, first);
    for (; first < k; ++first) f(std::integral_constant<int, 1>{}, first);
}

}  // namespace

Matrix Design::multiply_block(const Matrix& V) const {
    require_readable();
    const Eigen::Index k = V.cols();
    const Matrix T = inverse_scale.asDiagonal() * V;
    IndexList used;
    for (Eigen::Index j = 0; j < T.rows(); ++j) {
        if ((T.row(j).array() != 0.0).any()) used.push_back(static_cast<int>(j));
    }
    const Eigen::Index n = rows();
    Matrix result = Matrix::Zero(n, k);
    if (!sparse) {
        with_columns([&](auto X) {
            for (std::size_t start = 0; start < used.size(); start += kPanel) {
                const Eigen::Index width = std::min<Eigen::Index>(kPanel, used.size() - start);
                Matrix panel(n, width);
                Matrix coefficients(width, k);
                for (Eigen::Index m = 0; m < width; ++m) {
                    const int j = used[start + m];
                    panel.col(m) = X(j).array() - center_(j);
                    coefficients.row(m) = T.row(j);
                }
                result.noalias() += panel * coefficients;
            }
        });
        return result;
    }
    by_panels(k, [&](auto width, Eigen::Index first) {
        constexpr int W = decltype(width)::value;
        PanelRows<W> out = PanelRows<W>::Zero(n, W);
        Eigen::Matrix<double, 1, W> shift = Eigen::Matrix<double, 1, W>::Zero();
        for (const int j : used) {
            const Eigen::Matrix<double, 1, W> t = T.block(j, first, 1, W);
            shift += center_(j) * t;
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) {
                Eigen::Map<Eigen::Matrix<double, 1, W>>(out.data() + it.index() * W).noalias() += it.value() * t;
            }
        }
        out.rowwise() -= shift;
        result.middleCols(first, W) = out;
    });
    return result;
}

Matrix Design::multiply_transpose_block(const Matrix& U) const {
    require_readable();
    const Eigen::Index p = cols();
    const Eigen::Index k = U.cols();
    Matrix result(p, k);
    if (!sparse) {
        with_columns([&](auto X) {
            Matrix panel(rows(), kPanel);
            for (Eigen::Index start = 0; start < p; start += kPanel) {
                const Eigen::Index width = std::min(kPanel, p - start);
                for (Eigen::Index m = 0; m < width; ++m) {
                    panel.col(m) = X(start + m).array() - center_(start + m);
                }
                result.middleRows(start, width).noalias() = panel.leftCols(width).transpose() * U;
            }
        });
        return inverse_scale.asDiagonal() * result;
    }
    by_panels(k, [&](auto width, Eigen::Index first) {
        constexpr int W = decltype(width)::value;
        using Row = Eigen::Matrix<double, 1, W>;
        const PanelRows<W> rows_of_u = U.middleCols(first, W);
        const Row total = rows_of_u.colwise().sum();
        // The rows are reached through maps of fixed size at a computed
        // address: the inner loop then has no index checks, and the row
        // indices of a compressed sparse matrix are below n by its validity.
        const double* u = rows_of_u.data();
        for (Eigen::Index j = 0; j < p; ++j) {
            Row sum = Row::Zero();
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) {
                sum.noalias() += it.value() * Eigen::Map<const Row>(u + it.index() * W);
            }
            result.block(j, first, 1, W) = (sum - center_(j) * total) * inverse_scale(j);
        }
    });
    return result;
}

// Rows of a block: each column contributes a contiguous run of them, 64 KB
// of doubles, so that a mapped file is read in large requests and a run is
// still in the processor's cache while the k columns of Xd·Q take it in.
// The block's runs are read a second time for the transpose, from memory
// (the page cache, for a file): a file larger than memory is read from disk
// once per product. As in multiply(), every run is centred entry by entry,
// four columns are fused per sweep over the block's rows, and the first
// half reads only the columns whose rows of Q are not all zero.
Matrix Design::gram_product(const Matrix& Q, const Vector& w, Matrix* xq) const {
    require_readable();
    const Eigen::Index n = rows();
    const Eigen::Index p = cols();
    const Eigen::Index k = Q.cols();
    if (sparse) {
        Matrix product = multiply_block(Q);
        if (xq != nullptr) *xq = product;
        return multiply_transpose_block(w.asDiagonal() * product);
    }
    const Matrix T = inverse_scale.asDiagonal() * Q;
    IndexList used;
    for (Eigen::Index j = 0; j < p; ++j) {
        if ((T.row(j).array() != 0.0).any()) used.push_back(static_cast<int>(j));
    }
    Matrix result = Matrix::Zero(p, k);
    if (xq != nullptr) xq->resize(n, k);
    constexpr Eigen::Index kBlockRows = 8192;
    const Vector& c = center_;
    with_columns([&](auto X) {
        Matrix u(std::min(kBlockRows, n), k);
        for (Eigen::Index first = 0; first < n; first += kBlockRows) {
            const Eigen::Index h = std::min(kBlockRows, n - first);
            auto run = [&](int j) { return X(j).segment(first, h).array() - c(j); };
            auto block = u.topRows(h);
            block.setZero();
            std::size_t a = 0;
            for (; a + 3 < used.size(); a += 4) {
                const int j0 = used[a], j1 = used[a + 1], j2 = used[a + 2], j3 = used[a + 3];
                for (Eigen::Index m = 0; m < k; ++m) {
                    block.col(m).array() += T(j0, m) * run(j0) + T(j1, m) * run(j1) + T(j2, m) * run(j2) +
                                            T(j3, m) * run(j3);
                }
            }
            for (; a < used.size(); ++a) {
                for (Eigen::Index m = 0; m < k; ++m) block.col(m).array() += T(used[a], m) * run(used[a]);
            }
            if (xq != nullptr) xq->middleRows(first, h) = block;
            block.array().colwise() *= w.segment(first, h).array();
            for (Eigen::Index j = 0; j < p; ++j) {
                for (Eigen::Index m = 0; m < k; ++m) {
                    result(j, m) += (run(static_cast<int>(j)) * block.col(m).array()).sum();
                }
            }
        }
    });
    return inverse_scale.asDiagonal() * result;
}

Vector Design::multiply_transpose_entries(const Vector& u, const IndexList& positions) const {
    require_readable();
    Vector result(static_cast<Eigen::Index>(positions.size()));
    const double total = sparse ? u.sum() : 0.0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const int j = positions[k];
        double sum = 0.0;
        if (!sparse) {
            sum = with_columns([&](auto X) { return ((X(j).array() - center_(j)) * u.array()).sum(); });
        } else {
            for (SparseView::InnerIterator it(*sparse, j); it; ++it) sum += it.value() * u(it.index());
            sum -= center_(j) * total;
        }
        result(static_cast<Eigen::Index>(k)) = sum * inverse_scale(j);
    }
    return result;
}

Matrix Design::columns(const IndexList& positions) const {
    require_readable();
    const Eigen::Index k = static_cast<Eigen::Index>(positions.size());
    Matrix result(rows(), k);
    for (Eigen::Index m = 0; m < k; ++m) {
        const int j = positions[static_cast<std::size_t>(m)];
        if (!sparse) {
            with_columns([&](auto X) { result.col(m) = (X(j).array() - center_(j)) * inverse_scale(j); });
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
    if (w.size() > 0 && (w.array() == w(0)).all()) {
        if (!square_sums) keep_unit_sums();
        return w(0) * *square_sums;
    }
    return weighted_sums(w);
}

const Vector& Design::unit_square_sums() const {
    if (!square_sums) keep_unit_sums();
    return *square_sums;
}

const Vector& Design::column_sums() const {
    if (!raw_column_sums) keep_unit_sums();
    return *raw_column_sums;
}

// Both read the stored values alone (no row index), so one sweep serves
// both: Σᵢ x_ij, and Σᵢ (x_ij − c_j)² = Σ_stored (x_ij − c_j)² + (n − k)·c_j²
// with k stored entries, the implicit zeros in closed form.
void Design::keep_unit_sums() const {
    require_readable();
    const Eigen::Index p = cols();
    const double n = static_cast<double>(rows());
    Vector sums(p);
    Vector squares(p);
    if (!sparse) {
        with_columns([&](auto X) {
            for (Eigen::Index j = 0; j < p; ++j) {
                const auto column = X(j);
                sums(j) = column.sum();
                squares(j) = (column.array() - center_(j)).square().sum();
            }
        });
    } else {
        const int* start = sparse->outerIndexPtr();
        const double* value = sparse->valuePtr();
        for (Eigen::Index j = 0; j < p; ++j) {
            const double c = center_(j);
            double sum = 0.0;
            double stored = 0.0;
            for (int k = start[j]; k < start[j + 1]; ++k) {
                sum += value[k];
                stored += (value[k] - c) * (value[k] - c);
            }
            sums(j) = sum;
            squares(j) = stored + (n - static_cast<double>(start[j + 1] - start[j])) * c * c;
        }
    }
    if (!square_sums) square_sums = squares.cwiseProduct(inverse_scale.cwiseAbs2());
    if (!raw_column_sums) raw_column_sums = std::make_shared<const Vector>(std::move(sums));
}

Vector Design::weighted_sums(const Vector& w) const {
    require_readable();
    const Eigen::Index p = cols();
    Vector result(p);
    if (!sparse) {
        with_columns([&](auto X) {
            for (Eigen::Index j = 0; j < p; ++j) {
                result(j) = ((X(j).array() - center_(j)).square() * w.array()).sum();
            }
        });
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

std::size_t Design::max_kept_columns() const {
    const std::int64_t stored = sparse ? static_cast<std::int64_t>(sparse->nonZeros()) : rows() * cols();
    return static_cast<std::size_t>(std::min<std::int64_t>(32, stored / cols()));
}

bool Design::keep_gram_columns(const IndexList& positions) const {
    require_readable();
    IndexList missing;
    for (const int j : positions) {
        if (!kept_gram_columns.count(j) && std::find(missing.begin(), missing.end(), j) == missing.end()) {
            missing.push_back(j);
        }
    }
    if (kept_gram_columns.size() + missing.size() > max_kept_columns()) return false;
    if (missing.empty()) return true;
    // Xdᵀ·Xd·e_j = Xdᵀ·(column j of Xd): the k columns are read directly,
    // and one pass over X makes their products.
    const auto gram = std::make_shared<const Matrix>(multiply_transpose_block(columns(missing)));
    for (std::size_t k = 0; k < missing.size(); ++k) {
        kept_gram_columns.emplace(missing[k], KeptColumn{gram, static_cast<Eigen::Index>(k)});
    }
    return true;
}

GramOperator::GramOperator(DesignPtr design_, Vector w_, Vector d_)
    : design(std::move(design_)), w(std::move(w_)), d(std::move(d_)) {
    check_length("w", w.size(), design->rows());
    check_length("d", d.size(), design->cols());
    const bool equal = w.size() > 0 && (w.array() == w(0)).all();
    common_weight = equal ? w(0) : std::numeric_limits<double>::quiet_NaN();
}

template <typename Out>
bool GramOperator::product_from_kept_columns(const Eigen::Ref<const Matrix>& X, Out& out) const {
    if (std::isnan(common_weight)) return false;
    IndexList support;
    for (Eigen::Index j = 0; j < X.rows(); ++j) {
        if ((X.row(j).array() != 0.0).any()) {
            support.push_back(static_cast<int>(j));
            if (support.size() > design->max_kept_columns()) return false;
        }
    }
    if (!design->keep_gram_columns(support)) return false;
    out = d.asDiagonal() * X;
    // By runs of rows: a run of every column of the result stays in cache
    // while the same run of each kept column is read once, where column by
    // column each kept column would be read once per column of X and each
    // column of the result once per kept column. Every entry takes the same
    // terms in the same order either way.
    std::vector<Eigen::Ref<const Vector>> kept;
    kept.reserve(support.size());
    for (const int j : support) kept.push_back(design->kept_gram_column(j));
    constexpr Eigen::Index kRun = 1024;
    const Eigen::Index p = X.rows();
    for (Eigen::Index first = 0; first < p; first += kRun) {
        const Eigen::Index h = std::min(kRun, p - first);
        for (std::size_t a = 0; a < support.size(); ++a) {
            const int j = support[a];
            const auto run = kept[a].segment(first, h);
            for (Eigen::Index k = 0; k < X.cols(); ++k) {
                if (X(j, k) != 0.0) out.col(k).segment(first, h) += (common_weight * X(j, k)) * run;
            }
        }
    }
    return true;
}

Vector GramOperator::multiply(const Vector& x) const {
    Vector kept;
    if (product_from_kept_columns(x, kept)) return kept;
    Vector result = design->gram_product(x, w).col(0);
    result += d.cwiseProduct(x);
    return result;
}

Matrix GramOperator::multiply_block(const Matrix& X) const {
    Matrix kept;
    if (product_from_kept_columns(X, kept)) return kept;
    Matrix result = design->gram_product(X, w);
    result += d.asDiagonal() * X;
    return result;
}

Vector GramOperator::multiply_entries(const Vector& x, const IndexList& rows) const {
    Vector u = design->multiply(x);
    u.array() *= w.array();
    Vector result = design->multiply_transpose_entries(u, rows);
    for (std::size_t k = 0; k < rows.size(); ++k) result(static_cast<Eigen::Index>(k)) += d(rows[k]) * x(rows[k]);
    return result;
}

Vector GramOperator::diagonal() const {
    if (!std::isnan(common_weight)) {
        // One vector rather than two: the design keeps the unweighted sums.
        Vector result = d;
        result += common_weight * design->unit_square_sums();
        return result;
    }
    return design->weighted_square_sums(w) + d;
}

double GramOperator::psd_trace() const {
    if ((w.array() < 0.0).any() || (d.array() < 0.0).any()) return std::numeric_limits<double>::quiet_NaN();
    return diagonal().sum();
}

}  // namespace dorvemat
