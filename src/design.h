// A design matrix held once, centred and scaled implicitly.
//
// The lasso and its inference work on the centred and scaled design
//
//     Xd = (X − 1·cᵀ)·diag(1/s),
//
// with c the column means (which removes the intercept) and s the column
// scales. Forming Xd would copy X, and a sparse X would become dense; a
// Design instead keeps a view of X itself (dense, or compressed sparse
// columns) over memory it does not own, together with c and s, and applies
// both on the fly:
//
//     Xd·v  = X·(v/s) − 1·(cᵀ(v/s)),
//     Xdᵀ·u = (Xᵀu − c·(1ᵀu)) / s.
//
// The owner of the memory hands in a keep-alive token, released with the
// design, so that the memory stays valid for as long as any operator built
// on the design lives. Operators (the design itself, weighted Gram matrices)
// share one Design through std::shared_ptr and never copy X.
//
// X may also be a file mapped into memory (see mapped_file.h): doubles, or
// bytes decoded through a table of 256 values, stored column after column.
// Its columns are read in place exactly as those of a dense X in memory, so
// every product streams over the file once; only the column blocks a
// product is working on are in memory at a time.
#ifndef DORVEMAT_DESIGN_H
#define DORVEMAT_DESIGN_H

#include "eigen_checks.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "mapped_file.h"
#include "operators.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace dorvemat {

using DenseView = Eigen::Map<const Matrix>;
using SparseView = Eigen::Map<const SparseMatrix>;

// Whatever keeps the viewed memory alive; the design holds a share of it and
// drops the share when it is destroyed.
using KeepAlive = std::shared_ptr<const void>;

// A matrix in a mapped file, column-major: n doubles per column, or n bytes
// per column each standing for code[byte] (bigstatsr's FBM.code256, where
// the 256 codes are genotypes, dosages or missing values). `columns` holds
// the file's column (0-based) of each column of the matrix, so that a matrix
// can be some of the file's columns without a copy. `file` is the mapping the
// pointers read, asked before each read whether the file still holds them.
struct MappedColumns {
    std::shared_ptr<const MappedFile> file;
    const double* doubles = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::array<double, 256> code{};
    std::int64_t rows = 0;
    std::vector<std::int64_t> columns;
};

// A byte decoded through its code table.
struct DecodeByte {
    const double* code;
    double operator()(std::uint8_t byte) const { return code[byte]; }
};

using ByteVector = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, 1>;

// Calls f with the columns of a mapped matrix: a function of j giving
// column j as an Eigen expression of n doubles, read in place (decoded on
// the fly for bytes).
template <typename F>
decltype(auto) with_mapped_columns(const MappedColumns& X, F&& f) {
    const Eigen::Index n = X.rows;
    if (X.doubles != nullptr) {
        return f([&X, n](Eigen::Index j) { return Eigen::Map<const Vector>(X.doubles + n * X.columns[j], n); });
    }
    return f([&X, n](Eigen::Index j) {
        return Eigen::Map<const ByteVector>(X.bytes + n * X.columns[j], n).unaryExpr(DecodeByte{X.code.data()});
    });
}

// Column means and standard deviations, the latter with divisor n (the
// population standard deviation, as glmnet standardizes).
struct ColumnMoments {
    Vector mean;
    Vector sd;
};

// One pass over the matrix. Within a column the deviations are summed in a
// second pass over the (cached) column, so the variance does not suffer the
// cancellation of Σx² − n·x̄². In the sparse case the n − k implicit zeros
// of a column with k stored entries contribute (n − k)·x̄² in closed form.
// The caller guarantees at least one row; a column with a missing or
// infinite entry gets a non-finite mean or standard deviation.
ColumnMoments column_moments(const DenseView& X);
ColumnMoments column_moments(const SparseView& X);
ColumnMoments column_moments(const MappedColumns& X);

class Design {
public:
    // X is n×p with n, p ≥ 1; center and scale have length p, the scale
    // entries positive and finite. A sparse X must be in compressed form
    // with strictly increasing row indices within each column (as a
    // dgCMatrix is). Throws std::invalid_argument on a wrong length or a
    // bad scale entry; the entries of X are the caller's to check.
    Design(DenseView X, Vector center, Vector scale, KeepAlive keep_alive);
    Design(SparseView X, Vector center, Vector scale, KeepAlive keep_alive);
    Design(MappedColumns X, Vector center, Vector scale, KeepAlive keep_alive);

    std::int64_t rows() const;
    std::int64_t cols() const;
    bool is_sparse() const { return sparse.has_value(); }
    // The viewed matrix itself, for algorithms that walk its columns (the
    // coordinate-descent solver): the sparse one when X is sparse, else a
    // null pointer; the columns of any other X through with_columns().
    const SparseView* sparse_view() const { return sparse ? &*sparse : nullptr; }
    // For X not sparse (in memory or mapped): calls f with a function of j
    // that gives column j of X (uncentred, unscaled) as an Eigen expression
    // of n doubles read in place, and returns what f returns.
    template <typename F>
    decltype(auto) with_columns(F&& f) const {
        if (dense) return f([this](Eigen::Index j) { return dense->col(j); });
        return with_mapped_columns(*mapped, std::forward<F>(f));
    }
    // Throws std::runtime_error when X lives in a file that has been
    // truncated since it was mapped (see MappedFile::require_size); a no-op
    // for X in memory. Every product below asks it before it reads X, and so
    // does every algorithm that walks the columns through with_columns(),
    // once per call: a truncated file would otherwise fault the process at
    // the first page read beyond its new end.
    void require_readable() const {
        if (mapped && mapped->file) mapped->file->require_size();
    }
    const Vector& center() const { return center_; }
    const Vector& scale() const { return scale_; }
    // The same X, held in place with the same scale, centred at `center`
    // instead: (X − 1·centerᵀ)·diag(1/scale). A weighted fit centres its
    // design anew in the metric of each Newton step's working weights; the
    // view costs O(p) and shares X and what keeps it alive, without reading
    // X again. Throws std::invalid_argument on a wrong length or a
    // non-finite entry.
    std::shared_ptr<const Design> recentred(Vector center) const;

    // Xd·v (length n) and Xdᵀ·u (length p). Lengths are the caller's
    // responsibility.
    Vector multiply(const Vector& v) const;
    Vector multiply_transpose(const Vector& u) const;
    // Xd·V and Xdᵀ·U for blocks of vectors, one per column, in one pass over
    // X: the columns of the block share each read of X, which is what a
    // product with a large X costs.
    Matrix multiply_block(const Matrix& V) const;
    Matrix multiply_transpose_block(const Matrix& U) const;
    // Xdᵀ·diag(w)·Xd·Q for a block Q of vectors (p×k), and Xd·Q into *xq
    // when xq is given. Two products in a row cost two passes over X; here
    // X is read once, by blocks of rows: a block's rows of Xd·Q are complete
    // once every column has passed over them, and their weighted products
    // with the same rows of X, still in memory, are added at once. For a
    // matrix in a mapped file that is one read of the file per product,
    // which is what an iteration on the Gram matrix costs there. A sparse X
    // (compressed by columns) has no cheap rows: it takes the two passes.
    Matrix gram_product(const Matrix& Q, const Vector& w, Matrix* xq = nullptr) const;
    // The entries of Xdᵀ·u at the given 0-based columns only: a pass over
    // those columns, not over X.
    Vector multiply_transpose_entries(const Vector& u, const IndexList& positions) const;

    // The columns of Xd at the given 0-based positions, as a dense n×k
    // matrix; the positions are the caller's to check.
    Matrix columns(const IndexList& positions) const;

    // Σᵢ wᵢ·Xd(i,j)² for every column j: the diagonal of Xdᵀ·diag(w)·Xd,
    // in one pass over X. For weights that are all equal the unweighted
    // sums are computed once, at the first such call, and kept: the Hessian
    // and the covariance of a linear model are both Gram matrices with unit
    // weights, and their diagonals then share one pass.
    Vector weighted_square_sums(const Vector& w) const;
    // The same with unit weights, as kept: Σᵢ Xd(i,j)².
    const Vector& unit_square_sums() const;
    // Σᵢ x_ij for every column j of X itself (neither centred nor scaled),
    // computed at the first call, in the same pass as the unweighted sums of
    // squares above, and kept: a sparse coordinate descent needs both, and
    // they do not move with the centre (a recentred view shares them).
    const Vector& column_sums() const;

    // Columns of Xdᵀ·Xd kept for reuse. Products with vectors of few
    // non-zeros recur at the same positions throughout a fit (the active
    // set's coefficients, the contrasts of its targets, the directions of
    // its event), so those columns are computed once, eight to a pass over X,
    // and kept: up to 32 of them, and never more numbers than X stores, so
    // that they cost at most the size of X itself (a very sparse X keeps
    // few or none). keep_gram_columns computes the missing ones among the
    // given positions and returns true, or returns false, computing nothing,
    // when they would not all fit; kept_gram_column(j) is then column j.
    bool keep_gram_columns(const IndexList& positions) const;
    Eigen::Ref<const Vector> kept_gram_column(int j) const {
        const KeptColumn& kept = kept_gram_columns.at(j);
        return kept.block->col(kept.column);
    }
    std::size_t max_kept_columns() const;

private:
    void check_vectors() const;
    Vector weighted_sums(const Vector& w) const;
    // Fills the kept unweighted sums of squares and the column sums (those
    // not kept yet) in one pass over X.
    void keep_unit_sums() const;

    std::optional<DenseView> dense;
    std::optional<SparseView> sparse;
    std::optional<MappedColumns> mapped;
    Vector center_;
    Vector scale_;
    Vector inverse_scale;
    KeepAlive keep_alive;
    mutable std::optional<Vector> square_sums;
    mutable std::shared_ptr<const Vector> raw_column_sums;
    // A kept column is a column of the block product that made it, shared by
    // the columns of that block rather than copied out of it.
    struct KeptColumn {
        std::shared_ptr<const Matrix> block;
        Eigen::Index column;
    };
    mutable std::unordered_map<int, KeptColumn> kept_gram_columns;
};

using DesignPtr = std::shared_ptr<const Design>;

// The n×p operator Xd of a shared design.
class DesignOperator : public LinearOperator {
public:
    explicit DesignOperator(DesignPtr design_) : design(std::move(design_)) {}
    std::int64_t rows() const override { return design->rows(); }
    std::int64_t cols() const override { return design->cols(); }
    Vector multiply(const Vector& x) const override { return design->multiply(x); }
    Vector multiply_transpose(const Vector& y) const override { return design->multiply_transpose(y); }
    Matrix multiply_block(const Matrix& X) const override { return design->multiply_block(X); }

    const DesignPtr design;
};

// Xdᵀ·diag(w)·Xd + diag(d), p×p and symmetric, over a shared design: a
// product costs one pass over X (Design::gram_product), two when X is
// sparse. Several Gram operators (a Hessian and a covariance, say) share one
// design.
class GramOperator : public LinearOperator {
public:
    // w has length n and d length p; throws std::invalid_argument otherwise.
    GramOperator(DesignPtr design_, Vector w_, Vector d_);
    std::int64_t rows() const override { return design->cols(); }
    std::int64_t cols() const override { return design->cols(); }
    Vector multiply(const Vector& x) const override;
    Vector multiply_transpose(const Vector& y) const override { return multiply(y); }
    Matrix multiply_block(const Matrix& X) const override;
    // (Xdᵀ·diag(w)·Xd·x + d∘x) at a few rows: the full Xd·x (which costs
    // the non-zeros of x's columns only) and then those rows' columns of Xd.
    // Q_EE and the Schur complements of the selection event need a few
    // entries of many products, which this makes cheap next to a full pass.
    Vector multiply_entries(const Vector& x, const IndexList& rows) const override;

    // Σᵢ wᵢ·(x_ij − c_j)²/s_j² + d_j, in one pass over X.
    Vector diagonal() const;
    // With w and d non-negative the operator is positive semi-definite; its
    // trace is the sum of the diagonal, which with equal weights is kept by
    // the design after its first pass.
    double psd_trace() const override;

    const DesignPtr design;
    const Vector w;
    const Vector d;

private:
    // With weights all equal to w₀ the operator is w₀·Xdᵀ·Xd + diag(d), and a
    // block whose non-zero rows are few is w₀·Σⱼ (Xdᵀ·Xd)ⱼ·X(j, ·) + d∘X from
    // the design's kept columns: no pass over X once they are kept. Returns
    // false when that does not apply.
    template <typename Out>
    bool product_from_kept_columns(const Eigen::Ref<const Matrix>& X, Out& out) const;

    double common_weight;  // w₀, or NaN when the weights differ
};

}  // namespace dorvemat

#endif
