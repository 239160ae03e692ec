// Placeholder: the template definitions of jsonform.h land with the JSON
// module. Nothing here is used by code that only names the records.
#pragma once
