// Bindings of the native entries that the package's workflow calls and the
// public low-level interface does not: a design matrix held once and read in
// place (in memory, sparse or in a mapped file), its column moments and Gram
// products, the coordinate-descent solver, the event lines and selective laws
// of a fit's targets, and the Cox partial likelihood. They are registered in
// the one module, after its public entries (register_workflow_entries(),
// called from the registration in module.cpp). Like every binding they
// convert and check R's values, naming the argument, and call the core.
#include "module.h"

#include "constraints.h"
#include "cox.h"
#include "cox_newton.h"
#include "cox_path.h"
#include "design.h"
#include "laws.h"
#include "mapped_file.h"
#include "solver.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using dorvemat::Matrix;
using dorvemat::OperatorPtr;
using dorvemat::Vector;

// ------------------------------------------------------------------ designs

// The handle R owns for a design: a share of it, so that the operators made
// from it keep the design (and through it R's matrix) alive after the handle
// is collected.
struct DesignHandle {
    dorvemat::DesignPtr design;
};

// R's name for the kind of x, for messages: its class, else its type.
static std::string r_kind(SEXP x) {
    const SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(klass) == STRSXP && Rf_length(klass) > 0) return CHAR(STRING_ELT(klass, 0));
    const std::string type = TYPEOF(x) == REALSXP ? "numeric" : Rf_type2char(TYPEOF(x));
    return Rf_isMatrix(x) ? type + " matrix" : type;
}

// A view of an R matrix without a copy: a numeric matrix (an integer matrix
// is converted to double once) or a Matrix::dgCMatrix, whose slots i, p and x
// are the compressed sparse columns Eigen maps. `owner` is the R object that
// owns the viewed memory. The structure of a dgCMatrix is checked here, since
// a corrupted one would send the products out of bounds; its values are
// checked by the callers that need them finite.
struct RMatrixView {
    Rcpp::RObject owner;
    std::optional<dorvemat::DenseView> dense;
    std::optional<dorvemat::SparseView> sparse;
    R_xlen_t n_values = 0;
    const double* values = nullptr;
};

static SEXP dgc_slot(SEXP x, const char* slot, SEXPTYPE type, const std::string& arg) {
    const SEXP symbol = Rf_install(slot);
    if (!R_has_slot(x, symbol) || TYPEOF(R_do_slot(x, symbol)) != type) {
        Rcpp::stop(arg + " is not a valid dgCMatrix: its slot " + slot + " is missing or of the wrong type");
    }
    return R_do_slot(x, symbol);
}

static void require_shape(long long n, long long p, const std::string& arg) {
    if (n < 1 || p < 1) {
        Rcpp::stop(arg + " must have at least one row and one column, not " + std::to_string(n) + " x " +
                   std::to_string(p));
    }
}

// `arg` is the name of the argument in the messages.
static RMatrixView view_of_matrix(SEXP x, const std::string& arg = "x") {
    RMatrixView view;
    if (Rf_isMatrix(x) && (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP)) {
        view.owner = TYPEOF(x) == REALSXP ? x : Rf_coerceVector(x, REALSXP);
        const int n = Rf_nrows(x);
        const int p = Rf_ncols(x);
        require_shape(n, p, arg);
        view.values = REAL(view.owner);
        view.n_values = Rf_xlength(view.owner);
        view.dense.emplace(view.values, n, p);
        return view;
    }
    if (!Rf_isS4(x) || !Rf_inherits(x, "dgCMatrix")) {
        Rcpp::stop(arg + " must be a numeric matrix or a dgCMatrix, not " + r_kind(x));
    }
    const SEXP dim = dgc_slot(x, "Dim", INTSXP, arg);
    const SEXP outer = dgc_slot(x, "p", INTSXP, arg);
    const SEXP inner = dgc_slot(x, "i", INTSXP, arg);
    const SEXP values = dgc_slot(x, "x", REALSXP, arg);
    if (Rf_xlength(dim) != 2) Rcpp::stop(arg + " is not a valid dgCMatrix: its Dim slot must have length 2");
    const int n = INTEGER(dim)[0];
    const int p = INTEGER(dim)[1];
    require_shape(n, p, arg);
    const int* column_start = INTEGER(outer);
    const int* row = INTEGER(inner);
    const R_xlen_t nnz = Rf_xlength(inner);
    if (Rf_xlength(outer) != static_cast<R_xlen_t>(p) + 1 || column_start[0] != 0 || column_start[p] != nnz ||
        Rf_xlength(values) != nnz) {
        Rcpp::stop(arg + " is not a valid dgCMatrix: its slots p, i and x do not agree");
    }
    for (int j = 0; j < p; ++j) {
        if (column_start[j + 1] < column_start[j]) {
            Rcpp::stop(arg + " is not a valid dgCMatrix: its column pointers p decrease");
        }
        for (int k = column_start[j]; k < column_start[j + 1]; ++k) {
            if (row[k] < 0 || row[k] >= n || (k > column_start[j] && row[k] <= row[k - 1])) {
                Rcpp::stop(arg + " is not a valid dgCMatrix: the row indices of column " + std::to_string(j + 1) +
                           " are out of range or not increasing");
            }
        }
    }
    view.owner = x;
    view.values = REAL(values);
    view.n_values = nnz;
    view.sparse.emplace(n, p, nnz, column_start, row, view.values);
    return view;
}

static void require_finite_values(const RMatrixView& view) {
    for (R_xlen_t k = 0; k < view.n_values; ++k) {
        if (!std::isfinite(view.values[k])) Rcpp::stop("x must not contain missing or infinite values");
    }
}

// A numeric (double or integer) vector argument, finite.
static Vector finite_numeric_argument(SEXP x, const char* name) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
        Rcpp::stop(std::string(name) + " must be a numeric vector, not " + r_kind(x));
    }
    Vector v = Rcpp::as<Vector>(x);
    if (!v.allFinite()) Rcpp::stop(std::string(name) + " must not contain missing or infinite values");
    return v;
}

// A single number, finite.
static double finite_scalar_argument(SEXP x, const char* name) {
    if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || Rf_xlength(x) != 1) {
        Rcpp::stop(std::string(name) + " must be a single number, not " + r_kind(x) + " of length " +
                   std::to_string(Rf_xlength(x)));
    }
    const double value = Rf_asReal(x);
    if (!std::isfinite(value)) Rcpp::stop(std::string(name) + " must not be missing or infinite");
    return value;
}

// A vector of the given length, or a single value repeated to it.
static Vector recycled_argument(SEXP x, const char* name, std::int64_t length, const char* what) {
    Vector v = finite_numeric_argument(x, name);
    if (v.size() == 1 && length != 1) return Vector::Constant(length, v(0));
    if (v.size() != length) {
        Rcpp::stop(std::string(name) + " must have length 1 or " + what + " = " + std::to_string(length) + ", not " +
                   std::to_string(v.size()));
    }
    return v;
}

// The memory of x stays valid until the last share of the token is dropped:
// x is on R's precious list until then. The token's deleter runs where the
// design dies, always on R's thread (an R finalizer or an unwinding binding).
static dorvemat::KeepAlive preserve_while_shared(SEXP x) {
    R_PreserveObject(x);
    return dorvemat::KeepAlive(static_cast<const void*>(x), [](const void* object) {
        R_ReleaseObject(static_cast<SEXP>(const_cast<void*>(object)));
    });
}

// A file-backed matrix as the R glue describes it (file_matrix() in
// R/design-file.R, from the description its package keeps): a list of class
// dorvemat_file_matrix with the path of the backing file, the byte offset of
// its first entry, the type of its entries ("double", or "code256" for bytes
// decoded through the 256 numbers `code`), the file's dimensions and the
// file's columns (1-based) that make up the matrix. The file is mapped
// read-only; the mapping is the design's keep-alive token. Its entries are
// not read here: the column moments, which the workflow computes first,
// refuse missing values.
static bool is_file_matrix(SEXP x) { return TYPEOF(x) == VECSXP && Rf_inherits(x, "dorvemat_file_matrix"); }

static SEXP file_matrix_field(SEXP x, const char* name, SEXPTYPE type, R_xlen_t length, const std::string& arg) {
    const SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    for (R_xlen_t k = 0; k < Rf_xlength(x); ++k) {
        if (std::string(CHAR(STRING_ELT(names, k))) != name) continue;
        const SEXP field = VECTOR_ELT(x, k);
        if (TYPEOF(field) == type && (length < 0 || Rf_xlength(field) == length)) return field;
        break;
    }
    Rcpp::stop(arg + " is not a valid file-backed matrix: its field " + name + " is missing or malformed");
}

struct MappedMatrix {
    dorvemat::MappedColumns columns;
    dorvemat::KeepAlive keep_alive;
};

static MappedMatrix map_file_matrix(SEXP x, const std::string& arg = "x") {
    const std::string path = CHAR(STRING_ELT(file_matrix_field(x, "path", STRSXP, 1, arg), 0));
    const std::string type = CHAR(STRING_ELT(file_matrix_field(x, "type", STRSXP, 1, arg), 0));
    const double offset = REAL(file_matrix_field(x, "offset", REALSXP, 1, arg))[0];
    const double n = REAL(file_matrix_field(x, "file_rows", REALSXP, 1, arg))[0];
    const double p_file = REAL(file_matrix_field(x, "file_cols", REALSXP, 1, arg))[0];
    const SEXP columns = file_matrix_field(x, "columns", REALSXP, -1, arg);
    if (type != "double" && type != "code256") {
        Rcpp::stop(arg + " is a file-backed matrix of type " + type + "; only double and code256 are read");
    }
    const double entry = type == "double" ? sizeof(double) : 1.0;
    if (!(offset >= 0 && offset == std::floor(offset) && std::fmod(offset, entry) == 0)) {
        Rcpp::stop(arg + " is not a valid file-backed matrix: its offset is not a multiple of its entry size");
    }
    // The byte count offset + n·p·entry is computed in doubles and then as
    // an integer: beyond 2^53 neither is exact (and beyond 2^64 the
    // conversion is undefined), so a description that large, whatever its
    // file, is refused before any size is compared or any page mapped.
    if (!(n >= 1 && n == std::floor(n) && p_file >= 1 && p_file == std::floor(p_file) &&
          offset + n * p_file * entry <= 9007199254740992.0)) {
        Rcpp::stop(arg + " is not a valid file-backed matrix: its dimensions must be whole numbers of at least 1 " +
                   "and its entries fewer than 2^53 bytes");
    }
    require_shape(static_cast<long long>(n), static_cast<long long>(Rf_xlength(columns)), arg);
    MappedMatrix mapped;
    mapped.columns.rows = static_cast<std::int64_t>(n);
    mapped.columns.columns.reserve(static_cast<std::size_t>(Rf_xlength(columns)));
    for (R_xlen_t k = 0; k < Rf_xlength(columns); ++k) {
        const double j = REAL(columns)[k];
        if (!(j >= 1 && j <= p_file && j == std::floor(j))) {
            Rcpp::stop(arg + " is not a valid file-backed matrix: column " + std::to_string(k + 1) +
                       " is not one of the file's");
        }
        mapped.columns.columns.push_back(static_cast<std::int64_t>(j) - 1);
    }
    std::shared_ptr<const dorvemat::MappedFile> file;
    try {
        file = std::make_shared<const dorvemat::MappedFile>(path, static_cast<std::uint64_t>(offset),
                                                           static_cast<std::uint64_t>(n * p_file * entry));
    } catch (const std::exception& e) {
        Rcpp::stop(arg + ": " + e.what());
    }
    if (type == "double") {
        mapped.columns.doubles = reinterpret_cast<const double*>(file->data());
    } else {
        const SEXP code = file_matrix_field(x, "code", REALSXP, 256, arg);
        std::copy(REAL(code), REAL(code) + 256, mapped.columns.code.begin());
        mapped.columns.bytes = reinterpret_cast<const std::uint8_t*>(file->data());
    }
    mapped.columns.file = file;
    mapped.keep_alive = file;
    return mapped;
}

static DesignHandle* create_design(SEXP x, SEXP center, SEXP scale) {
    std::optional<RMatrixView> view;
    std::optional<MappedMatrix> mapped;
    if (is_file_matrix(x)) {
        mapped.emplace(map_file_matrix(x));
    } else {
        view.emplace(view_of_matrix(x));
    }
    const std::int64_t p = mapped ? static_cast<std::int64_t>(mapped->columns.columns.size())
                                  : view->dense ? view->dense->cols() : view->sparse->cols();
    Vector c = finite_numeric_argument(center, "center");
    Vector s = finite_numeric_argument(scale, "scale");
    require_length("center", c.size(), p, "ncol(x)");
    require_length("scale", s.size(), p, "ncol(x)");
    for (Eigen::Index j = 0; j < s.size(); ++j) {
        if (!(s(j) > 0.0)) Rcpp::stop("scale must be positive; entry " + std::to_string(j + 1) + " is not");
    }
    if (mapped) {
        return new DesignHandle{std::make_shared<const dorvemat::Design>(
            std::move(mapped->columns), std::move(c), std::move(s), std::move(mapped->keep_alive))};
    }
    require_finite_values(*view);
    dorvemat::KeepAlive keep = preserve_while_shared(view->owner);
    auto design = view->dense ? std::make_shared<const dorvemat::Design>(*view->dense, std::move(c), std::move(s),
                                                                         std::move(keep))
                              : std::make_shared<const dorvemat::Design>(*view->sparse, std::move(c), std::move(s),
                                                                         std::move(keep));
    return new DesignHandle{std::move(design)};
}

// The workflow holds its designs by plain handles: an external pointer to
// the DesignHandle, tagged so that no other pointer passes for one, inside a
// list of R closures over it (see design_handle() in R). Making and using
// such a handle costs a few microseconds, where a reference-class object
// costs a third of a millisecond to make and as much again for the first
// call of each of its methods. Every entry that takes a design takes either
// kind.
static SEXP design_tag() {
    static const SEXP tag = Rf_install("dorvemat_design");
    return tag;
}

static const DesignHandle* design_of(SEXP design) {
    SEXP pointer = design;
    if (TYPEOF(design) == VECSXP && Rf_inherits(design, "dorvemat_design") && Rf_xlength(design) > 0) {
        pointer = VECTOR_ELT(design, 0);
    }
    if (TYPEOF(pointer) == EXTPTRSXP) {
        if (R_ExternalPtrTag(pointer) != design_tag()) Rcpp::stop("expected a design handle");
        const auto* handle = static_cast<const DesignHandle*>(R_ExternalPtrAddr(pointer));
        if (handle == nullptr) Rcpp::stop("invalid (null) design handle");
        return handle;
    }
    return unwrap_cpp_object<DesignHandle>(design, "Rcpp_DesignCpp");
}

// A plain handle for a design: R deletes the DesignHandle when the pointer
// is collected.
static SEXP design_pointer(std::unique_ptr<DesignHandle> handle) {
    Rcpp::XPtr<DesignHandle> pointer(handle.release(), true, design_tag(), R_NilValue);
    return pointer;
}

static Vector design_multiply(const DesignHandle* self, const Vector& v) {
    require_length("v", v.size(), self->design->cols(), "ncol(x)");
    return self->design->multiply(v);
}

static Vector design_multiply_transpose(const DesignHandle* self, const Vector& u) {
    require_length("u", u.size(), self->design->rows(), "nrow(x)");
    return self->design->multiply_transpose(u);
}

// X̃ᵀ·U for the columns of U in one pass over x.
static Matrix design_multiply_transpose_block(const DesignHandle* self, SEXP U) {
    if (!Rf_isMatrix(U) || !(Rf_isReal(U) || Rf_isInteger(U) || Rf_isLogical(U))) {
        Rcpp::stop("U must be a numeric matrix");
    }
    const Rcpp::NumericMatrix block(U);
    if (block.nrow() != self->design->rows()) {
        Rcpp::stop("U must have nrow(x) = " + std::to_string(self->design->rows()) + " rows, not " +
                   std::to_string(block.nrow()));
    }
    return self->design->multiply_transpose_block(Eigen::Map<const Matrix>(block.begin(), block.nrow(), block.ncol()));
}

// 0-based positions, like every position the module takes or returns.
static Matrix design_columns(const DesignHandle* self, SEXP idx) {
    const Vector positions = finite_numeric_argument(idx, "idx");
    const std::int64_t p = self->design->cols();
    dorvemat::IndexList list;
    list.reserve(static_cast<std::size_t>(positions.size()));
    for (Eigen::Index k = 0; k < positions.size(); ++k) {
        const double j = positions(k);
        if (j != std::floor(j) || j < 0 || j >= static_cast<double>(p)) {
            Rcpp::stop("idx must hold 0-based column positions between 0 and " + std::to_string(p - 1) + "; entry " +
                       std::to_string(k + 1) + " is not one");
        }
        list.push_back(static_cast<int>(j));
    }
    return self->design->columns(list);
}

static Vector design_center(const DesignHandle* self) { return self->design->center(); }

static Vector design_scale(const DesignHandle* self) { return self->design->scale(); }

static int design_rows(const DesignHandle* self) { return static_cast<int>(self->design->rows()); }

static int design_cols(const DesignHandle* self) { return static_cast<int>(self->design->cols()); }

// Xdᵀ·diag(w)·Xd + diag(d) sharing the design, with its diagonal stored.
static SEXP design_gram(const DesignHandle* self, SEXP w, SEXP d) {
    const auto& design = self->design;
    Vector weights = recycled_argument(w, "w", design->rows(), "nrow(x)");
    Vector ridge = recycled_argument(d, "d", design->cols(), "ncol(x)");
    auto op = std::make_shared<const dorvemat::GramOperator>(design, std::move(weights), std::move(ridge));
    Vector diag = op->diagonal();
    return make_handle(std::make_unique<LinearOp>(std::move(op), std::move(diag)));
}

static Rcpp::List event_lines_list(const dorvemat::ContrastEventLines& lines) {
    const auto side = [&](bool present, double alpha) {
        return present ? Rcpp::List::create(Rcpp::_["alpha"] = alpha, Rcpp::_["beta"] = lines.beta)
                       : Rcpp::List::create(Rcpp::_["alpha"] = Rcpp::NumericVector(0),
                                            Rcpp::_["beta"] = Rcpp::NumericVector(0));
    };
    return Rcpp::List::create(
        Rcpp::_["upper"] = side(lines.has_upper, lines.upper), Rcpp::_["lower"] = side(lines.has_lower, lines.lower),
        Rcpp::_["flat"] = Rcpp::List::create(Rcpp::_["alpha"] = lines.flat_alpha, Rcpp::_["beta"] = lines.flat_beta));
}

// One contrast's lines for a vector `gamma`; for a matrix, a list of the
// lines of each column, with `offset` and `ratio` one entry per column.
static Rcpp::List contrast_event_lines_wrapper(SEXP A, const Vector& b, const Vector& A_z_noisy, SEXP gamma,
                                               const Vector& offset, const Vector& ratio) {
    const OperatorPtr op = as_operator(A);
    if (!Rf_isMatrix(gamma)) {
        if (offset.size() != 1 || ratio.size() != 1) Rcpp::stop("offset and ratio must be single numbers");
        return event_lines_list(
            dorvemat::contrast_event_lines(*op, b, A_z_noisy, Rcpp::as<Vector>(gamma), offset(0), ratio(0), 1e-10));
    }
    const auto lines =
        dorvemat::contrast_event_lines(*op, b, A_z_noisy, Rcpp::as<Matrix>(gamma), offset, ratio, 1e-10);
    Rcpp::List out(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) out[k] = event_lines_list(lines[k]);
    return out;
}

static Rcpp::List target_events_wrapper(SEXP model, SEXP etas, SEXP A, const Vector& b, const Vector& A_z_noisy) {
    const auto* constraints = unwrap_cpp_object<dorvemat::AffineConstraints>(model, "Rcpp_AffineConstraints");
    // A dgCMatrix (the workflow's contrasts) is read in place once its slots
    // are checked; a dense numeric matrix, an S4 one included, is compressed
    // once, keeping every entry that is not exactly zero (NaN included).
    dorvemat::SparseMatrix compressed;
    std::optional<dorvemat::SparseView> view;
    if (Rf_isS4(etas)) view = view_of_matrix(etas, "etas").sparse;
    if (!view) {
        const Rcpp::NumericMatrix contrasts(etas);
        compressed = Eigen::Map<const Matrix>(contrasts.begin(), contrasts.nrow(), contrasts.ncol()).sparseView();
        compressed.makeCompressed();
        view.emplace(compressed.rows(), compressed.cols(), compressed.nonZeros(), compressed.outerIndexPtr(),
                     compressed.innerIndexPtr(), compressed.valuePtr());
    }
    const dorvemat::TargetEvents events = dorvemat::target_events(*constraints, *view, *as_operator(A), b, A_z_noisy);
    Rcpp::List targets(events.targets.size());
    for (std::size_t k = 0; k < events.targets.size(); ++k) {
        const dorvemat::TargetEvent& target = events.targets[k];
        targets[k] = Rcpp::List::create(Rcpp::_["theta_hat"] = target.theta_hat,
                                        Rcpp::_["naive_variance"] = target.naive_variance,
                                        Rcpp::_["bar_s"] = target.bar_s,
                                        Rcpp::_["lines"] = event_lines_list(target.lines));
    }
    return Rcpp::List::create(Rcpp::_["targets"] = targets, Rcpp::_["covariance"] = events.covariance);
}

// ------------------------------------------------------------------- laws

// The element `name` of an R list, or an error naming where it was looked for.
static SEXP list_element(SEXP list, const char* name, const std::string& where) {
    const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) Rcpp::stop(where + " must be a named list");
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    }
    Rcpp::stop(where + " has no element '" + name + "'");
}

static Vector numeric_element(SEXP list, const char* name, const std::string& where) {
    const SEXP x = list_element(list, name, where);
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
        Rcpp::stop(where + "$" + name + " must be numeric, not " + r_kind(x));
    }
    return Rcpp::as<Vector>(x);
}

static double number_element(SEXP list, const char* name, const std::string& where) {
    const Vector x = numeric_element(list, name, where);
    if (x.size() != 1) Rcpp::stop(where + "$" + name + " must be a single number");
    return x(0);
}

// The lines of one side, list(alpha, beta) of equal lengths.
static void side_lines(SEXP lines, const char* side, const std::string& where, Vector& alpha, Vector& beta) {
    const SEXP s = list_element(lines, side, where);
    const std::string at = where + "$" + side;
    alpha = numeric_element(s, "alpha", at);
    beta = numeric_element(s, "beta", at);
    if (alpha.size() != beta.size()) Rcpp::stop(at + "$alpha and " + at + "$beta differ in length");
}

static dorvemat::EventLines as_event_lines(SEXP lines, const std::string& where) {
    dorvemat::EventLines out;
    side_lines(lines, "upper", where, out.upper_alpha, out.upper_beta);
    side_lines(lines, "lower", where, out.lower_alpha, out.lower_beta);
    side_lines(lines, "flat", where, out.flat_alpha, out.flat_beta);
    return out;
}

// Interval, p-value and adjusted estimates of every law in `laws` (a list of
// list(estimate, sd, bar_s, lines)), one row each.
static Rcpp::NumericMatrix selective_laws_wrapper(SEXP laws, double level, double width, SEXP n_grid) {
    // Taken as an R value: a count beyond R's integers would otherwise
    // arrive as NA's bit pattern, and the message name a number nobody gave.
    const double points = finite_scalar_argument(n_grid, "n_grid");
    if (!(points >= 2 && points <= dorvemat::LawGrid::max_points) || points != std::floor(points)) {
        std::ostringstream given;
        given << std::setprecision(15) << points;
        Rcpp::stop("n_grid must be a whole number from 2 to " + std::to_string(dorvemat::LawGrid::max_points) +
                   ", not " + given.str());
    }
    if (TYPEOF(laws) != VECSXP) Rcpp::stop("laws must be a list");
    std::vector<dorvemat::TargetLaw> parsed(Rf_xlength(laws));
    for (std::size_t k = 0; k < parsed.size(); ++k) {
        const SEXP law = VECTOR_ELT(laws, static_cast<R_xlen_t>(k));
        const std::string where = "laws[[" + std::to_string(k + 1) + "]]";
        parsed[k].estimate = number_element(law, "estimate", where);
        parsed[k].sd = number_element(law, "sd", where);
        parsed[k].bar_s = number_element(law, "bar_s", where);
        parsed[k].lines = as_event_lines(list_element(law, "lines", where), where + "$lines");
    }
    const std::vector<dorvemat::LawInference> inferred = dorvemat::infer_laws(parsed, {width, static_cast<int>(points)}, level);
    Rcpp::NumericMatrix out(static_cast<int>(inferred.size()), 6);
    for (std::size_t k = 0; k < inferred.size(); ++k) {
        const dorvemat::LawInference& r = inferred[k];
        const double row[] = {r.lower, r.upper, r.pvalue, r.mle, r.mle_se, r.median_unbiased};
        for (int j = 0; j < 6; ++j) out(static_cast<int>(k), j) = row[j];
    }
    Rcpp::colnames(out) = Rcpp::CharacterVector::create("lower", "upper", "pvalue", "mle", "mle_se", "median_unbiased");
    return out;
}

static Vector selection_log_probability_wrapper(SEXP lines, double bar_s, const Vector& t) {
    if (!(bar_s > 0.0) || !std::isfinite(bar_s)) Rcpp::stop("bar_s must be positive and finite");
    return dorvemat::selection_log_probability(as_event_lines(lines, "lines"), bar_s, t);
}

// Column means and standard deviations (divisor n) of a numeric matrix, a
// dgCMatrix or a file-backed matrix, read in place. A missing or infinite
// entry makes its column's moments non-finite: the message names the first
// such column, which is how missing values in a file are found.
static Rcpp::List column_moments_wrapper(SEXP x) {
    dorvemat::ColumnMoments moments;
    if (is_file_matrix(x)) {
        moments = dorvemat::column_moments(map_file_matrix(x).columns);
    } else {
        const RMatrixView view = view_of_matrix(x);
        moments = view.dense ? dorvemat::column_moments(*view.dense) : dorvemat::column_moments(*view.sparse);
    }
    for (Eigen::Index j = 0; j < moments.mean.size(); ++j) {
        if (!std::isfinite(moments.mean(j)) || !std::isfinite(moments.sd(j))) {
            Rcpp::stop("x must not contain missing or infinite values (column " + std::to_string(j + 1) + " does)");
        }
    }
    return Rcpp::List::create(Rcpp::Named("mean") = moments.mean, Rcpp::Named("sd") = moments.sd);
}

// ------------------------------------------------------------------- solver

// A bound of the box: length 1 (recycled) or p, without missing values, with
// infinite entries for no bound, and of the given sign.
static Vector bound_argument(SEXP x, const char* name, std::int64_t p, bool is_lower) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
        Rcpp::stop(std::string(name) + " must be a numeric vector, not " + r_kind(x));
    }
    Vector v = Rcpp::as<Vector>(x);
    if (v.size() == 1 && p != 1) v = Vector::Constant(p, v(0));
    if (v.size() != p) {
        Rcpp::stop(std::string(name) + " must have length 1 or design$cols() = " + std::to_string(p) + ", not " +
                   std::to_string(v.size()));
    }
    for (Eigen::Index j = 0; j < v.size(); ++j) {
        if (std::isnan(v(j))) Rcpp::stop(std::string(name) + " must not contain missing values");
        if (is_lower ? !(v(j) <= 0.0) : !(v(j) >= 0.0)) {
            Rcpp::stop(std::string(name) + (is_lower ? " must be ≤ 0" : " must be ≥ 0") + "; entry " +
                       std::to_string(j + 1) + " is not");
        }
    }
    return v;
}

// Coordinate descent for ½βᵀ(XdᵀXd + diag(eps))β − zᵀβ + Σ pen_j|β_j| within
// [lower, upper], reading the design in place; eps is one ridge for every
// coordinate or one per coordinate (the elastic net's).
static Rcpp::List lasso_cd_wrapper(SEXP design, SEXP z, SEXP pen, SEXP eps, SEXP lower, SEXP upper, SEXP tol,
                                   SEXP max_passes, SEXP weights, SEXP start) {
    const dorvemat::DesignPtr& shared = design_of(design)->design;
    const std::int64_t p = shared->cols();
    dorvemat::LassoProblem problem;
    problem.z = finite_numeric_argument(z, "z");
    require_length("z", problem.z.size(), p, "design$cols()");
    problem.pen = recycled_argument(pen, "pen", p, "design$cols()");
    for (Eigen::Index j = 0; j < p; ++j) {
        if (!(problem.pen(j) >= 0.0)) Rcpp::stop("pen must be ≥ 0; entry " + std::to_string(j + 1) + " is not");
    }
    problem.eps = recycled_argument(eps, "eps", p, "design$cols()");
    for (Eigen::Index j = 0; j < p; ++j) {
        if (!(problem.eps(j) >= 0.0)) Rcpp::stop("eps must be ≥ 0; entry " + std::to_string(j + 1) + " is not");
    }
    problem.lower = bound_argument(lower, "lower", p, true);
    problem.upper = bound_argument(upper, "upper", p, false);
    problem.tol = finite_scalar_argument(tol, "tol");
    if (!(problem.tol >= 0.0)) Rcpp::stop("tol must be ≥ 0");
    const double passes = finite_scalar_argument(max_passes, "max_passes");
    if (!(passes >= 1.0) || passes != std::floor(passes) || passes > 1e15) {
        Rcpp::stop("max_passes must be a whole number between 1 and 1e15");
    }
    problem.max_passes = static_cast<std::int64_t>(passes);
    if (!Rf_isNull(weights)) {
        problem.weights = finite_numeric_argument(weights, "weights");
        require_length("weights", problem.weights.size(), shared->rows(), "design$rows()");
        if (!(problem.weights.array() >= 0.0).all()) Rcpp::stop("weights must be ≥ 0");
    }
    if (!Rf_isNull(start)) {
        problem.start = finite_numeric_argument(start, "start");
        require_length("start", problem.start.size(), p, "design$cols()");
    }
    try {
        const dorvemat::LassoSolution solution = dorvemat::lasso_coordinate_descent(*shared, problem);
        return Rcpp::List::create(Rcpp::Named("beta") = solution.beta,
                                  Rcpp::Named("passes") = static_cast<double>(solution.passes));
    } catch (const std::exception& e) {
        Rcpp::stop(e.what());
    }
}

// ---------------------------------------------------------------- survival

// The arguments every partial likelihood entry shares: status 0/1 and
// weights ≥ 0, each named by the argument it came from.
static void check_survival_arguments(const Vector& d, const Vector& v) {
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        if (d(i) != 0.0 && d(i) != 1.0) {
            std::ostringstream value;
            value << d(i);
            Rcpp::stop("status must be 0 (censored) or 1 (event); entry " + std::to_string(i + 1) + " is " +
                       value.str());
        }
    }
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (!(v(i) >= 0.0)) Rcpp::stop("weights must be ≥ 0; entry " + std::to_string(i + 1) + " is not");
    }
}

static std::shared_ptr<const dorvemat::CoxPartialLikelihood> partial_likelihood(
    std::shared_ptr<const dorvemat::CoxRiskSets> sets, const Vector& e) {
    try {
        return std::make_shared<const dorvemat::CoxPartialLikelihood>(std::move(sets), e);
    } catch (const std::exception& error) {
        Rcpp::stop(error.what());
    }
}

static Rcpp::List partial_likelihood_list(std::shared_ptr<const dorvemat::CoxRiskSets> sets, const Vector& e) {
    std::shared_ptr<const dorvemat::CoxPartialLikelihood> likelihood = partial_likelihood(std::move(sets), e);
    auto hessian = std::make_shared<const dorvemat::CoxHessianOperator>(likelihood);
    return Rcpp::List::create(
        Rcpp::Named("value") = likelihood->value(), Rcpp::Named("gradient") = likelihood->gradient(),
        Rcpp::Named("diagonal") = likelihood->diagonal(),
        Rcpp::Named("hessian") = make_handle(std::make_unique<LinearOp>(std::move(hessian), likelihood->diagonal())));
}

// The partial likelihood of right-censored data with Breslow's ties at η
// (see cox.h): its value, gradient and Hessian diagonal in η, and the
// Hessian as an n×n operator.
static Rcpp::List cox_partial_likelihood_wrapper(SEXP time, SEXP status, SEXP weights, SEXP eta) {
    Vector t = finite_numeric_argument(time, "time");
    Vector d = finite_numeric_argument(status, "status");
    Vector v = recycled_argument(weights, "weights", t.size(), "length(time)");
    Vector e = finite_numeric_argument(eta, "eta");
    if (t.size() == 0) Rcpp::stop("time must have at least one entry");
    require_length("status", d.size(), t.size(), "length(time)");
    require_length("eta", e.size(), t.size(), "length(time)");
    check_survival_arguments(d, v);
    return partial_likelihood_list(std::make_shared<const dorvemat::CoxRiskSets>(t, d, v), e);
}

// The risk sets of survival data with Breslow's or Efron's ties, strata
// (integer codes, NULL for one) and entry times (NULL for right-censored
// data): the risk set of an event at t holds the observations of its
// stratum with start < t ≤ time.
static dorvemat::RiskSetsPtr survival_risk_sets(SEXP time, SEXP status, SEXP weights, SEXP start, SEXP strata,
                                                const std::string& ties) {
    Vector t = finite_numeric_argument(time, "time");
    Vector d = finite_numeric_argument(status, "status");
    Vector v = recycled_argument(weights, "weights", t.size(), "length(time)");
    if (t.size() == 0) Rcpp::stop("time must have at least one entry");
    require_length("status", d.size(), t.size(), "length(time)");
    check_survival_arguments(d, v);
    Vector a;
    if (!Rf_isNull(start)) {
        a = finite_numeric_argument(start, "start");
        require_length("start", a.size(), t.size(), "length(time)");
        for (Eigen::Index i = 0; i < a.size(); ++i) {
            if (!(a(i) < t(i))) {
                Rcpp::stop("start must be below time; entry " + std::to_string(i + 1) + " is not");
            }
        }
    }
    std::vector<int> codes;
    if (!Rf_isNull(strata)) {
        if (!Rf_isInteger(strata) && !Rf_isReal(strata)) Rcpp::stop("strata must be integer codes");
        Rcpp::IntegerVector s(strata);
        require_length("strata", s.size(), t.size(), "length(time)");
        for (R_xlen_t i = 0; i < s.size(); ++i) {
            if (s[i] == NA_INTEGER) Rcpp::stop("strata must not contain missing values");
        }
        codes.assign(s.begin(), s.end());
    }
    dorvemat::CoxTies handling;
    if (ties == "breslow") {
        handling = dorvemat::CoxTies::breslow;
    } else if (ties == "efron") {
        handling = dorvemat::CoxTies::efron;
    } else {
        Rcpp::stop("ties must be \"efron\" or \"breslow\"");
    }
    return std::make_shared<const dorvemat::CoxRiskSets>(a, t, d, codes, v, handling);
}

// The partial likelihood at η over risk sets made by survival_risk_sets().
static Rcpp::List cox_likelihood_wrapper(SEXP time, SEXP status, SEXP weights, SEXP eta, SEXP start, SEXP strata,
                                         std::string ties) {
    dorvemat::RiskSetsPtr sets = survival_risk_sets(time, status, weights, start, strata, ties);
    Vector e = finite_numeric_argument(eta, "eta");
    require_length("eta", e.size(), sets->size(), "length(time)");
    return partial_likelihood_list(std::move(sets), e);
}

// The risk sets held once, for the many evaluations of one fit: sorting the
// times and finding each observation's risk sets cost more than an
// evaluation itself.
struct CoxRiskSetsHandle {
    dorvemat::RiskSetsPtr sets;
};

static SEXP cox_risk_sets_wrapper(SEXP time, SEXP status, SEXP weights, SEXP start, SEXP strata, std::string ties) {
    return make_handle(std::make_unique<CoxRiskSetsHandle>(
        CoxRiskSetsHandle{survival_risk_sets(time, status, weights, start, strata, ties)}));
}

static Rcpp::List risk_sets_likelihood(const CoxRiskSetsHandle* self, SEXP eta) {
    Vector e = finite_numeric_argument(eta, "eta");
    require_length("eta", e.size(), self->sets->size(), "the number of observations");
    return partial_likelihood_list(self->sets, e);
}

// The value, gradient and Hessian diagonal alone: R makes no operator
// handle for the Hessian, which is what an evaluation costs on small data.
static Rcpp::List risk_sets_derivatives(const CoxRiskSetsHandle* self, SEXP eta) {
    Vector e = finite_numeric_argument(eta, "eta");
    require_length("eta", e.size(), self->sets->size(), "the number of observations");
    const auto likelihood = partial_likelihood(self->sets, e);
    return Rcpp::List::create(Rcpp::Named("value") = likelihood->value(),
                              Rcpp::Named("gradient") = likelihood->gradient(),
                              Rcpp::Named("diagonal") = likelihood->diagonal());
}

// H·X at η for a block of columns X (n rows): the Hessian products of a
// Newton step on a few columns, without an operator handle.
static Matrix risk_sets_hessian_block(const CoxRiskSetsHandle* self, SEXP eta, SEXP X) {
    Vector e = finite_numeric_argument(eta, "eta");
    require_length("eta", e.size(), self->sets->size(), "the number of observations");
    if (!Rf_isMatrix(X) || (TYPEOF(X) != REALSXP && TYPEOF(X) != INTSXP)) Rcpp::stop("X must be a numeric matrix");
    const Matrix block = Rcpp::as<Matrix>(X);
    require_length("X", block.rows(), self->sets->size(), "the number of observations");
    const auto likelihood = partial_likelihood(self->sets, e);
    Matrix result(block.rows(), block.cols());
    for (Eigen::Index k = 0; k < block.cols(); ++k) result.col(k) = likelihood->hessian_multiply(block.col(k));
    return result;
}

static double risk_sets_size(const CoxRiskSetsHandle* self) { return static_cast<double>(self->sets->size()); }

// Xdᵀ·V·Xd + diag(d) over a design handle and an n×n operator handle; with
// `diagonal` its diagonal is computed once and kept in the handle.
static SEXP design_congruence_wrapper(SEXP design, SEXP V, SEXP d, bool diagonal) {
    const dorvemat::DesignPtr& shared = design_of(design)->design;
    OperatorPtr middle = as_operator(V);
    require_length("V", middle->rows(), shared->rows(), "design$rows()");
    require_length("V", middle->cols(), shared->rows(), "design$rows()");
    Vector ridge = recycled_argument(d, "d", shared->cols(), "design$cols()");
    auto op = std::make_shared<const dorvemat::DesignCongruenceOperator>(shared, std::move(middle), std::move(ridge));
    Vector diag = diagonal ? op->diagonal() : Vector();
    return make_handle(std::make_unique<LinearOp>(std::move(op), std::move(diag)));
}

// Xdᵀ·diag(w)·Xd·Q and Xd·Q in one pass over the design (see
// Design::gram_product), for iterations on the Gram matrix that need both.
static Rcpp::List gram_product_wrapper(SEXP design, SEXP Q, SEXP w) {
    const dorvemat::DesignPtr& shared = design_of(design)->design;
    if (!Rf_isMatrix(Q) || !Rf_isReal(Q)) Rcpp::stop("Q must be a numeric matrix");
    Rcpp::NumericMatrix block(Q);
    require_length("Q", block.nrow(), shared->cols(), "design$cols()");
    Vector weights = recycled_argument(w, "w", shared->rows(), "design$rows()");
    Matrix xq;
    Matrix product = shared->gram_product(Eigen::Map<const Matrix>(block.begin(), block.nrow(), block.ncol()),
                                          weights, &xq);
    return Rcpp::List::create(Rcpp::Named("product") = product, Rcpp::Named("design_product") = xq);
}

// The design re-centred at `center` over the same x (Design::recentred):
// x is neither copied nor scanned for bad values again.
static SEXP design_recentred_wrapper(SEXP design, SEXP center) {
    const dorvemat::DesignPtr& shared = design_of(design)->design;
    Vector c = finite_numeric_argument(center, "center");
    require_length("center", c.size(), shared->cols(), "design$cols()");
    auto recentred = std::make_unique<DesignHandle>(DesignHandle{shared->recentred(std::move(c))});
    if (Rf_inherits(design, "Rcpp_DesignCpp")) return make_handle(std::move(recentred));
    return design_pointer(std::move(recentred));
}

// op·X for an operator handle (or matrix) and a block of columns X, in one
// call: the Cox Hessian applied to the few columns of a selected set, which
// a product per column would cross into C++ for each.
static Matrix operator_multiply_block_wrapper(SEXP op, SEXP X) {
    const OperatorPtr shared = as_operator(op);
    if (!Rf_isMatrix(X) || (TYPEOF(X) != REALSXP && TYPEOF(X) != INTSXP)) Rcpp::stop("X must be a numeric matrix");
    const Matrix block = Rcpp::as<Matrix>(X);
    require_length("X", block.rows(), shared->cols(), "the operator's columns");
    return shared->multiply_block(block);
}

// The risk sets of a Cox entry, checked to be those of the design's rows.
static dorvemat::RiskSetsPtr checked_risk_sets(SEXP risk_sets, const dorvemat::Design& design) {
    const dorvemat::RiskSetsPtr& sets = unwrap_cpp_object<CoxRiskSetsHandle>(risk_sets, "Rcpp_CoxRiskSets")->sets;
    if (sets->size() != design.rows()) {
        Rcpp::stop("risk_sets must be of design$rows() = " + std::to_string(design.rows()) + " observations, not " +
                   std::to_string(sets->size()));
    }
    return sets;
}

// The l1 and ridge weights of a penalized problem: each ≥ 0.
static void require_penalties(const dorvemat::Vector& pen, const dorvemat::Vector& eps) {
    for (Eigen::Index j = 0; j < pen.size(); ++j) {
        if (!(pen(j) >= 0.0)) Rcpp::stop("pen must be ≥ 0; entry " + std::to_string(j + 1) + " is not");
        if (!(eps(j) >= 0.0)) Rcpp::stop("eps must be ≥ 0; entry " + std::to_string(j + 1) + " is not");
    }
}

// The proximal Newton steps of the randomized Cox lasso (cox_newton.h) over
// a design and the risk sets of its response, from `start`, in one call.
static Rcpp::List cox_proximal_newton_wrapper(SEXP design, SEXP risk_sets, SEXP offset, SEXP omega, SEXP pen,
                                              SEXP eps, SEXP lower, SEXP upper, SEXP null_score, SEXP kkt_scale,
                                              SEXP start, bool first, bool settle, double kkt, SEXP max_newton) {
    const dorvemat::DesignPtr shared = design_of(design)->design;
    const dorvemat::RiskSetsPtr sets = checked_risk_sets(risk_sets, *shared);
    const std::int64_t n = shared->rows(), p = shared->cols();
    dorvemat::CoxNewtonProblem problem;
    problem.offset = recycled_argument(offset, "offset", n, "design$rows()");
    problem.omega = finite_numeric_argument(omega, "omega");
    require_length("omega", problem.omega.size(), p, "design$cols()");
    problem.pen = recycled_argument(pen, "pen", p, "design$cols()");
    problem.eps = recycled_argument(eps, "eps", p, "design$cols()");
    require_penalties(problem.pen, problem.eps);
    problem.lower = bound_argument(lower, "lower", p, true);
    problem.upper = bound_argument(upper, "upper", p, false);
    problem.null_score = finite_numeric_argument(null_score, "null_score");
    require_length("null_score", problem.null_score.size(), p, "design$cols()");
    problem.kkt_scale = finite_scalar_argument(kkt_scale, "kkt_scale");
    if (!(problem.kkt_scale > 0.0)) Rcpp::stop("kkt_scale must be > 0");
    const double steps = finite_scalar_argument(max_newton, "max_newton");
    if (!(steps >= 1.0) || steps != std::floor(steps) || steps > 1e9) {
        Rcpp::stop("max_newton must be a whole number between 1 and 1e9");
    }
    problem.max_newton = static_cast<int>(steps);
    dorvemat::CoxNewtonStart from;
    from.beta = finite_numeric_argument(start, "start");
    require_length("start", from.beta.size(), p, "design$cols()");
    for (Eigen::Index j = 0; j < p; ++j) {
        if (from.beta(j) < problem.lower(j) || from.beta(j) > problem.upper(j)) {
            Rcpp::stop("start must lie within lower and upper; entry " + std::to_string(j + 1) + " does not");
        }
    }
    from.first = first;
    from.settle = settle;
    from.kkt = kkt;
    try {
        const dorvemat::CoxNewtonResult result = dorvemat::cox_proximal_newton(*shared, sets, problem, std::move(from));
        return Rcpp::List::create(Rcpp::Named("beta") = result.beta, Rcpp::Named("eta") = result.eta,
                                  Rcpp::Named("kkt") = result.kkt, Rcpp::Named("iterations") = result.iterations,
                                  Rcpp::Named("first") = result.first, Rcpp::Named("early") = result.early,
                                  Rcpp::Named("inner_failed") = result.inner_failed);
    } catch (const std::exception& e) {
        Rcpp::stop(e.what());
    }
}

// The warm-started path of the randomized Cox lasso over a grid of λ
// (cox_path.h) on a design and the risk sets of its response, in one call.
static Rcpp::List cox_lasso_path_wrapper(SEXP design, SEXP risk_sets, SEXP offset, SEXP linear, SEXP pen, SEXP eps,
                                         SEXP lower, SEXP upper, SEXP lambda, bool own_grid, SEXP min_lambdas,
                                         SEXP max_ratio, SEXP min_gain) {
    const dorvemat::DesignPtr shared = design_of(design)->design;
    const dorvemat::RiskSetsPtr sets = checked_risk_sets(risk_sets, *shared);
    const std::int64_t n = shared->rows(), p = shared->cols();
    dorvemat::CoxPathProblem problem;
    problem.offset = recycled_argument(offset, "offset", n, "design$rows()");
    problem.linear = recycled_argument(linear, "linear", n, "design$rows()");
    problem.pen = recycled_argument(pen, "pen", p, "design$cols()");
    problem.eps = recycled_argument(eps, "eps", p, "design$cols()");
    require_penalties(problem.pen, problem.eps);
    problem.lower = bound_argument(lower, "lower", p, true);
    problem.upper = bound_argument(upper, "upper", p, false);
    problem.lambda = finite_numeric_argument(lambda, "lambda");
    for (Eigen::Index k = 0; k < problem.lambda.size(); ++k) {
        if (!(problem.lambda(k) > 0.0) || (k > 0 && !(problem.lambda(k) < problem.lambda(k - 1)))) {
            Rcpp::stop("lambda must be positive and decreasing; entry " + std::to_string(k + 1) + " is not");
        }
    }
    problem.own_grid = own_grid;
    const double first_rules = finite_scalar_argument(min_lambdas, "min_lambdas");
    if (!(first_rules >= 1.0) || first_rules != std::floor(first_rules) || first_rules > 1e9) {
        Rcpp::stop("min_lambdas must be a whole number between 1 and 1e9");
    }
    problem.min_lambdas = static_cast<int>(first_rules);
    problem.max_ratio = finite_scalar_argument(max_ratio, "max_ratio");
    problem.min_gain = finite_scalar_argument(min_gain, "min_gain");
    try {
        const dorvemat::CoxPathResult result = dorvemat::cox_lasso_path(*shared, sets, problem);
        return Rcpp::List::create(Rcpp::Named("beta") = result.beta, Rcpp::Named("loss") = result.loss,
                                  Rcpp::Named("null_loss") = result.null_loss,
                                  Rcpp::Named("fitted") = result.fitted, Rcpp::Named("failed") = result.failed);
    } catch (const std::exception& e) {
        Rcpp::stop(e.what());
    }
}

// The methods of a design for the plain handles (see design_of()).
static SEXP design_pointer_wrapper(SEXP x, SEXP center, SEXP scale) {
    return design_pointer(std::unique_ptr<DesignHandle>(create_design(x, center, scale)));
}

static Vector design_multiply_entry(SEXP design, const Vector& v) { return design_multiply(design_of(design), v); }

static Vector design_multiply_transpose_entry(SEXP design, const Vector& u) {
    return design_multiply_transpose(design_of(design), u);
}

static Matrix design_multiply_transpose_block_entry(SEXP design, SEXP U) {
    return design_multiply_transpose_block(design_of(design), U);
}

static Matrix design_columns_entry(SEXP design, SEXP idx) { return design_columns(design_of(design), idx); }

static Vector design_center_entry(SEXP design) { return design_center(design_of(design)); }

static Vector design_scale_entry(SEXP design) { return design_scale(design_of(design)); }

static Rcpp::IntegerVector design_dim_entry(SEXP design) {
    const DesignHandle* handle = design_of(design);
    return Rcpp::IntegerVector::create(design_rows(handle), design_cols(handle));
}

static SEXP design_gram_entry(SEXP design, SEXP w, SEXP d) { return design_gram(design_of(design), w, d); }

// What stands in the way of reading a dgCMatrix as it is, in one pass over
// its slots: "" when they agree (the structure view_of_matrix requires) and
// every stored entry is finite, else what is wrong. The workflow asks this
// first and leaves the wording of a refusal to Matrix's own validity check,
// which reads the slots several times over, only when it is not "".
static std::string sparse_matrix_problem(SEXP x) {
    std::optional<RMatrixView> view;
    try {
        view.emplace(view_of_matrix(x));
    } catch (const std::exception& e) {
        return e.what();
    }
    if (!view->sparse) return "x is not a dgCMatrix";
    for (R_xlen_t k = 0; k < view->n_values; ++k) {
        if (!std::isfinite(view->values[k])) return "x has a missing or infinite entry";
    }
    return "";
}

// "X1", ..., "Xp", the names of a design's unnamed columns, written digit by
// digit: R's sprintf() takes each through its general formatting, which on a
// wide design costs several times the making of the strings themselves.
static SEXP column_labels(SEXP count) {
    const double p = finite_scalar_argument(count, "p");
    if (p < 0 || p != std::floor(p) || p > static_cast<double>(R_XLEN_T_MAX)) {
        Rcpp::stop("p must be a whole number of at least 0");
    }
    const R_xlen_t length = static_cast<R_xlen_t>(p);
    Rcpp::Shield<SEXP> labels(Rf_allocVector(STRSXP, length));
    char label[24] = {'X'};
    for (R_xlen_t j = 0; j < length; ++j) {
        char digits[21];
        int count_digits = 0;
        for (unsigned long long value = static_cast<unsigned long long>(j) + 1; value > 0; value /= 10) {
            digits[count_digits++] = static_cast<char>('0' + value % 10);
        }
        for (int k = 0; k < count_digits; ++k) label[1 + k] = digits[count_digits - 1 - k];
        SET_STRING_ELT(labels, j, Rf_mkCharLenCE(label, count_digits + 1, CE_NATIVE));
    }
    return labels;
}

// ------------------------------------------------------------- registration

void register_workflow_entries() {
    Rcpp::class_<DesignHandle>("DesignCpp")
        .factory<SEXP, SEXP, SEXP>(create_design)
        .const_method("multiply", &design_multiply)
        .const_method("multiply_transpose", &design_multiply_transpose)
        .const_method("multiply_transpose_block", &design_multiply_transpose_block)
        .const_method("columns", &design_columns)
        .const_method("center", &design_center)
        .const_method("scale", &design_scale)
        .const_method("rows", &design_rows)
        .const_method("cols", &design_cols)
        .const_method("gram", &design_gram);

    Rcpp::function("column_moments", &column_moments_wrapper, Rcpp::List::create(Rcpp::_["x"]));
    Rcpp::function("lasso_cd", &lasso_cd_wrapper,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["z"], Rcpp::_["pen"], Rcpp::_["eps"] = 0.0,
                                      Rcpp::_["lower"] = R_NegInf, Rcpp::_["upper"] = R_PosInf,
                                      Rcpp::_["tol"] = 1e-18, Rcpp::_["max_passes"] = 100000.0,
                                      Rcpp::_["weights"] = R_NilValue, Rcpp::_["start"] = R_NilValue));
    Rcpp::function("contrast_event_lines", &contrast_event_lines_wrapper,
                   Rcpp::List::create(Rcpp::_["A"], Rcpp::_["b"], Rcpp::_["A_z_noisy"], Rcpp::_["gamma"],
                                      Rcpp::_["offset"], Rcpp::_["ratio"]));
    Rcpp::function("target_events", &target_events_wrapper,
                   Rcpp::List::create(Rcpp::_["model"], Rcpp::_["etas"], Rcpp::_["A"], Rcpp::_["b"],
                                      Rcpp::_["A_z_noisy"]));
    Rcpp::function("selective_laws", &selective_laws_wrapper,
                   Rcpp::List::create(Rcpp::_["laws"], Rcpp::_["level"], Rcpp::_["width"], Rcpp::_["n_grid"]));
    Rcpp::function("selection_log_probability", &selection_log_probability_wrapper,
                   Rcpp::List::create(Rcpp::_["lines"], Rcpp::_["bar_s"], Rcpp::_["t"]));
    Rcpp::function("cox_partial_likelihood", &cox_partial_likelihood_wrapper,
                   Rcpp::List::create(Rcpp::_["time"], Rcpp::_["status"], Rcpp::_["weights"], Rcpp::_["eta"]));
    Rcpp::function("design_congruence", &design_congruence_wrapper,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["V"], Rcpp::_["d"], Rcpp::_["diagonal"] = true));
    Rcpp::function("gram_product", &gram_product_wrapper,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["Q"], Rcpp::_["w"] = 1.0));
    Rcpp::function("cox_likelihood", &cox_likelihood_wrapper,
                   Rcpp::List::create(Rcpp::_["time"], Rcpp::_["status"], Rcpp::_["weights"], Rcpp::_["eta"],
                                      Rcpp::_["start"] = R_NilValue, Rcpp::_["strata"] = R_NilValue,
                                      Rcpp::_["ties"] = "efron"));
    Rcpp::function("cox_risk_sets", &cox_risk_sets_wrapper,
                   Rcpp::List::create(Rcpp::_["time"], Rcpp::_["status"], Rcpp::_["weights"],
                                      Rcpp::_["start"] = R_NilValue, Rcpp::_["strata"] = R_NilValue,
                                      Rcpp::_["ties"] = "efron"));
    Rcpp::function("design_recentred", &design_recentred_wrapper,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["center"]));
    Rcpp::function("operator_multiply_block", &operator_multiply_block_wrapper,
                   Rcpp::List::create(Rcpp::_["op"], Rcpp::_["X"]));

    Rcpp::class_<CoxRiskSetsHandle>("CoxRiskSets")
        .const_method("likelihood", &risk_sets_likelihood)
        .const_method("size", &risk_sets_size)
        .const_method("derivatives", &risk_sets_derivatives)
        .const_method("hessian_block", &risk_sets_hessian_block);
    Rcpp::function("cox_proximal_newton", &cox_proximal_newton_wrapper,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["risk_sets"], Rcpp::_["offset"], Rcpp::_["omega"],
                                      Rcpp::_["pen"], Rcpp::_["eps"], Rcpp::_["lower"], Rcpp::_["upper"],
                                      Rcpp::_["null_score"], Rcpp::_["kkt_scale"], Rcpp::_["start"],
                                      Rcpp::_["first"] = true, Rcpp::_["settle"] = true, Rcpp::_["kkt"] = R_PosInf,
                                      Rcpp::_["max_newton"] = 100.0));

    Rcpp::function("design_pointer", &design_pointer_wrapper,
                   Rcpp::List::create(Rcpp::_["x"], Rcpp::_["center"], Rcpp::_["scale"]));
    Rcpp::function("design_multiply", &design_multiply_entry, Rcpp::List::create(Rcpp::_["design"], Rcpp::_["v"]));
    Rcpp::function("design_multiply_transpose", &design_multiply_transpose_entry,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["u"]));
    Rcpp::function("design_multiply_transpose_block", &design_multiply_transpose_block_entry,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["U"]));
    Rcpp::function("design_columns", &design_columns_entry, Rcpp::List::create(Rcpp::_["design"], Rcpp::_["idx"]));
    Rcpp::function("design_center", &design_center_entry, Rcpp::List::create(Rcpp::_["design"]));
    Rcpp::function("design_scale", &design_scale_entry, Rcpp::List::create(Rcpp::_["design"]));
    Rcpp::function("design_dim", &design_dim_entry, Rcpp::List::create(Rcpp::_["design"]));
    Rcpp::function("design_gram", &design_gram_entry,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["w"], Rcpp::_["d"]));
    Rcpp::function("sparse_matrix_problem", &sparse_matrix_problem, Rcpp::List::create(Rcpp::_["x"]));
    Rcpp::function("column_labels", &column_labels, Rcpp::List::create(Rcpp::_["p"]));
    Rcpp::function("cox_lasso_path", &cox_lasso_path_wrapper,
                   Rcpp::List::create(Rcpp::_["design"], Rcpp::_["risk_sets"], Rcpp::_["offset"], Rcpp::_["linear"],
                                      Rcpp::_["pen"], Rcpp::_["eps"], Rcpp::_["lower"], Rcpp::_["upper"],
                                      Rcpp::_["lambda"], Rcpp::_["own_grid"] = false, Rcpp::_["min_lambdas"] = 5.0,
                                      Rcpp::_["max_ratio"] = 0.999, Rcpp::_["min_gain"] = 1e-5));
}
