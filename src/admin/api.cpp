// The read API for scripts: the lists as JSON pages, and its OpenAPI
// description. Reads only; the gate (session or bearer token) is in
// admin/routes.cpp.
#include "admin/api.h"

#include <algorithm>
#include <string>

#include "admin/list_data.h"
#include "base/int_conv.h"

namespace ls::admin {
namespace {

// What /api/v1/openapi.json answers; kept beside the handlers it describes.
constexpr std::string_view kOpenApi = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "Licensing Server read API",
    "version": "1",
    "description": "Read-only JSON over the licensing server's lists. Every list answers one page: total (rows the query selects), offset, limit (1 to 1000, default 100) and rows. Sign in with the console's session cookie, or send Authorization: Bearer TOKEN with a token made by `lsctl api-token create NAME`. Anything but GET and HEAD is answered 405."
  },
  "servers": [{"url": "/api/v1"}],
  "security": [{"bearer": []}, {"session": []}],
  "components": {
    "securitySchemes": {
      "bearer": {"type": "http", "scheme": "bearer"},
      "session": {"type": "apiKey", "in": "cookie", "name": "SessionToken"}
    },
    "parameters": {
      "offset": {"name": "offset", "in": "query", "schema": {"type": "integer", "minimum": 0, "default": 0}},
      "limit": {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 100}},
      "search": {"name": "search", "in": "query", "description": "rows where any listed column contains the text (ASCII letter case ignored)", "schema": {"type": "string"}},
      "sort": {"name": "sort", "in": "query", "description": "a column of the rows", "schema": {"type": "string"}},
      "order": {"name": "order", "in": "query", "schema": {"type": "string", "enum": ["asc", "desc"]}},
      "filter": {"name": "filter", "in": "query", "description": "a JSON object {\"COLUMN\": \"text\"}: rows whose column contains the text", "schema": {"type": "string"}}
    },
    "schemas": {
      "Page": {
        "type": "object",
        "required": ["total", "offset", "limit", "rows"],
        "properties": {
          "total": {"type": "integer"},
          "offset": {"type": "integer"},
          "limit": {"type": "integer"},
          "rows": {"type": "array", "items": {"type": "object"}}
        }
      },
      "Error": {"type": "object", "properties": {"error": {"type": "string"}}}
    },
    "responses": {
      "Page": {"description": "one page of rows", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Page"}}}},
      "BadRequest": {"description": "a parameter out of range", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Unauthorized": {"description": "no session and no valid token", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    }
  },
  "paths": {
    "/licenses": {
      "get": {
        "summary": "The licences: LICENSE_ID, PRODUCT_NAME, LICENSE_TYPE, REGISTRATION_NAME, VALID_FROM, VALID_TO, USERS, CREATED, CREATED_BY (no licence keys)",
        "parameters": [{"$ref": "#/components/parameters/offset"}, {"$ref": "#/components/parameters/limit"}, {"$ref": "#/components/parameters/search"}, {"$ref": "#/components/parameters/sort"}, {"$ref": "#/components/parameters/order"}, {"$ref": "#/components/parameters/filter"}],
        "responses": {"200": {"$ref": "#/components/responses/Page"}, "400": {"$ref": "#/components/responses/BadRequest"}, "401": {"$ref": "#/components/responses/Unauthorized"}}
      }
    },
    "/licenses/{id}/handouts": {
      "get": {
        "summary": "The hand-outs of one licence: LICENSE_ALOCATION_ID, REQUEST_DATE, COMPUTER_NAME, OS_USER",
        "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}, {"$ref": "#/components/parameters/offset"}, {"$ref": "#/components/parameters/limit"}, {"$ref": "#/components/parameters/search"}, {"$ref": "#/components/parameters/sort"}, {"$ref": "#/components/parameters/order"}, {"$ref": "#/components/parameters/filter"}],
        "responses": {"200": {"$ref": "#/components/responses/Page"}, "400": {"$ref": "#/components/responses/BadRequest"}, "401": {"$ref": "#/components/responses/Unauthorized"}}
      }
    },
    "/computers": {
      "get": {
        "summary": "The computers: COMPUTER_NAME, COMPUTER_DISABLED (true/false), NUMBER_OF_REQUESTS, LATEST_REQUEST_DATE, CREATED_BY, CREATED",
        "parameters": [{"$ref": "#/components/parameters/offset"}, {"$ref": "#/components/parameters/limit"}, {"$ref": "#/components/parameters/search"}, {"$ref": "#/components/parameters/sort"}, {"$ref": "#/components/parameters/order"}, {"$ref": "#/components/parameters/filter"}],
        "responses": {"200": {"$ref": "#/components/responses/Page"}, "400": {"$ref": "#/components/responses/BadRequest"}, "401": {"$ref": "#/components/responses/Unauthorized"}}
      }
    },
    "/denials": {
      "get": {
        "summary": "Requests that found every seat taken: DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME, LICENSE_ID",
        "parameters": [{"name": "id", "in": "query", "description": "only the denials of this licence", "schema": {"type": "integer"}}, {"$ref": "#/components/parameters/offset"}, {"$ref": "#/components/parameters/limit"}, {"$ref": "#/components/parameters/search"}, {"$ref": "#/components/parameters/sort"}, {"$ref": "#/components/parameters/order"}, {"$ref": "#/components/parameters/filter"}],
        "responses": {"200": {"$ref": "#/components/responses/Page"}, "400": {"$ref": "#/components/responses/BadRequest"}, "401": {"$ref": "#/components/responses/Unauthorized"}}
      }
    },
    "/reports/usage": {
      "get": {
        "summary": "Usage over a period: hand-outs, distinct computers and users, and denials per step",
        "parameters": [
          {"name": "from", "in": "query", "description": "first day, YYYY-MM-DD", "schema": {"type": "string", "format": "date"}},
          {"name": "to", "in": "query", "description": "last day, YYYY-MM-DD", "schema": {"type": "string", "format": "date"}},
          {"name": "product", "in": "query", "description": "one product; all when absent", "schema": {"type": "string"}},
          {"name": "step", "in": "query", "schema": {"type": "string", "enum": ["day", "week", "month"], "default": "day"}}
        ],
        "responses": {"200": {"description": "the figures per step", "content": {"application/json": {"schema": {"type": "object"}}}}, "400": {"$ref": "#/components/responses/BadRequest"}, "401": {"$ref": "#/components/responses/Unauthorized"}}
      }
    }
  }
}
)json";

}  // namespace

// The licence list with no identifier: ServeApiList gets no licence to narrow the rows to, so the
// page covers every licence and only the query's offset, limit, search, sort, order and filter
// shape it.
void ApiLicenses(server::RequestContext& ctx, ConsoleState& console) {
  ServeApiList(ctx, console, LicenseList(), std::nullopt);
}

// The licence identifier comes from the path, not a query parameter. Example:
// "/api/v1/licenses/42/handouts" loses the folder to give "42/handouts", then the tail to give
// "42", which passes the digit check and ParamToInt turns it into 42.
void ApiLicenseHandouts(server::RequestContext& ctx, ConsoleState& console) {
  // "/api/v1/licenses/<id>/handouts": the only document under the folder.
  constexpr std::string_view kFolder = "/api/v1/licenses/";
  constexpr std::string_view kTail = "/handouts";
  std::string_view rest = ctx.Document;
  // The min keeps remove_prefix inside the view when the document is shorter than the folder: the
  // view then becomes empty and fails the tail test below.
  rest.remove_prefix(std::min(rest.size(), kFolder.size()));
  // The size test turns away an empty identifier. For "/api/v1/licenses//handouts" the rest is
  // exactly "/handouts", the tail alone, so it gets 404. A rest like "handouts" is shorter than
  // the tail and fails ends_with.
  if (!rest.ends_with(kTail) || rest.size() == kTail.size())
    return ApiError(ctx, 404, "No such document: " + ctx.Document);
  // Only the identifier text is left here, at least one character long.
  rest.remove_suffix(kTail.size());
  int32_t id = 0;
  // Only digits pass. A sign, a space or a further path segment such as "7/x" gets 404, because
  // the path then names no document; the parameter is not reported as out of range.
  for (const char c : rest)
    if (c < '0' || c > '9') return ApiError(ctx, 404, "No such document: " + ctx.Document);
  // Anything ParamToInt throws on an all-digit text, such as digits too many for its result, is
  // also answered as a document that does not exist.
  try {
    id = ParamToInt(rest);
  } catch (const std::exception&) {
    return ApiError(ctx, 404, "No such document: " + ctx.Document);
  }
  // The hand-out list, narrowed by ServeApiList to the one licence the path names.
  ServeApiList(ctx, console, LicenseUsageList(), id);
}

// Like the licence list: every computer, with paging and the query's search, sort, order and
// filter.
void ApiComputers(server::RequestContext& ctx, ConsoleState& console) {
  ServeApiList(ctx, console, ComputerList(), std::nullopt);
}

void ApiDenials(server::RequestContext& ctx, ConsoleState& console) {
  // The optional "id" query parameter narrows the denials to one licence, as the OpenAPI text
  // describes.
  const std::string id = ctx.Request.Param("id");
  // Absent and sent empty ("id=") are the same here: both give the denials of every licence.
  if (id.empty()) return ServeApiList(ctx, console, DenialList(), std::nullopt);
  try {
    // Unlike the hand-outs' path identifier, a bad query identifier is a parameter error. Whatever
    // ParamToInt throws is answered 400 with the exception's own text as the error.
    ServeApiList(ctx, console, DenialList(), ParamToInt(id));
  } catch (const std::exception& e) {
    ApiError(ctx, 400, e.what());
  }
}

// Needs no console state and no database: it always answers the fixed description above, whoever
// asks and whatever the query holds.
void ApiOpenApi(server::RequestContext& ctx) {
  // The description is JSON text; the charset is stated so that clients read it as UTF-8.
  ctx.Response.contentType = "application/json";
  ctx.Response.charset = "UTF-8";
  // The constant view is copied into the owned string that SetContentText takes.
  ctx.Response.SetContentText(std::string(kOpenApi));
}

}  // namespace ls::admin
